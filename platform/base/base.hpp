// platform/base: what every other platform folder may lean on - objects that live until the
// process ends, and the one road by which a failure escaping into C code or a worker thread
// ends the program with its message. Any thread; no dependencies.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::base {

// A process-lifetime object that is never destroyed, so threads still running at exit()
// never see it torn down underneath them.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(m_storage)); }
    T* operator->() noexcept { return &**this; }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

// How the program ends on a failure it cannot continue from. The default prints the message
// on standard error and aborts; the program installs its own stop path once, early.
using FatalHandler = void (*)(std::string_view message);
void set_fatal_handler(FatalHandler handler);
[[noreturn]] void fatal(std::string_view message);

// Ends the program through fatal() with "unexpected failure in <where>: <what>" for the
// exception being handled. Call only inside a catch block.
[[noreturn]] void fatal_from_current_exception(std::string_view where) noexcept;

// Runs `fn` where no exception may leave: a GLib/GTK/WebKit callback, an idle source, a pool
// job. An exception becomes a fatal stop with its message instead of std::terminate with
// nothing said.
template <typename F>
auto guarded(std::string_view where, F&& fn) noexcept -> std::invoke_result_t<F>
{
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        fatal_from_current_exception(where);
    }
}

// Puts the calling thread (only it, and what it starts later) at background priority, so that
// work nobody waits for yields the processors to what someone does. Best effort.
void lower_thread_priority() noexcept;

} // namespace platform::base
