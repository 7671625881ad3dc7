// send_async() gives each request a handle of its own on the one network thread.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

#include "platform/async/async.hpp"
#include "platform/base/base.hpp"
#include "platform/http/exchange.hpp"

namespace platform::http {

namespace {

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl().multi_cleanup(multi); }
};

// The network thread: every asynchronous exchange of the process waits here, in one
// curl_multi_poll(), so any number of slow servers costs no worker thread. Submissions wait
// in a queue (its lock held for one insertion or one swap) and wake the poll.
class Network {
public:
    Network()
        : m_multi(curl().multi_init())
    {
        if (m_multi)
            std::thread([this] { loop(); }).detach();
    }

    void submit(ClientOptions options, Request request, Completion done)
    {
        auto fail = [&](Error error) {
            base::guarded("an HTTP completion", [&] { done(std::unexpected(std::move(error))); });
        };
        if (!m_multi)
            return fail({ Error::Kind::client, "libcurl could not create a transfer set" });
        EasyHandle handle(curl().easy_init());
        if (!handle)
            return fail({ Error::Kind::client, "libcurl could not create a transfer handle" });
        auto exchange = prepare(handle.get(), options, std::move(request));
        if (!exchange)
            return fail(std::move(exchange.error()));
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back({ std::move(handle), std::move(*exchange), std::move(done) });
        }
        curl().multi_wakeup(m_multi.get());
    }

private:
    struct Running {
        EasyHandle handle;
        std::unique_ptr<Exchange> exchange;
        Completion done;
    };

    void loop()
    {
        pthread_setname_np(pthread_self(), "lk-network");
        std::vector<Running> running;
        for (;;) {
            std::deque<Running> incoming;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto& item : incoming) {
                if (curl().multi_add_handle(m_multi.get(), item.handle.get()) != CURLM_OK) {
                    base::guarded("an HTTP completion", [&] {
                        item.done(std::unexpected(
                            Error { Error::Kind::client, "libcurl could not start the transfer" }));
                    });
                    continue;
                }
                running.push_back(std::move(item));
            }
            int active = 0;
            curl().multi_perform(m_multi.get(), &active);
            int queued = 0;
            while (CURLMsg* message = curl().multi_info_read(m_multi.get(), &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                curl().multi_remove_handle(m_multi.get(), easy);
                auto it = std::ranges::find_if(
                    running, [easy](const Running& r) { return r.handle.get() == easy; });
                if (it == running.end())
                    continue;
                Running finished = std::move(*it);
                running.erase(it);
                base::guarded(
                    "an HTTP completion", [&] { finished.done(finished.exchange->outcome(code)); });
            }
            curl().multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
        }
    }

    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::mutex m_mutex;
    std::deque<Running> m_incoming;
};

} // namespace

void send_async(ClientOptions options, Request request, Completion done)
{
    if (auto ready = init_process(); !ready) {
        base::guarded("an HTTP completion", [&] {
            done(std::unexpected(Error { Error::Kind::client, ready.error() }));
        });
        return;
    }
    static base::NoDestructor<Network> network;
    if (!asks_desktop(request))
        return network->submit(std::move(options), std::move(request), std::move(done));
    // The desktop's answer may take a PAC fetch: wait for it on a worker, never on the caller
    // (possibly the GUI thread) or the network thread.
    async::blocking().post([options = std::move(options), request = std::move(request),
                               done = std::move(done)]() mutable {
        network->submit(std::move(options), std::move(request), std::move(done));
    });
}

} // namespace platform::http
