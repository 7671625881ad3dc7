/*
 * Keeps one process-wide stop handler in an atomic, through which a fatal message passes, whether
 * given by the caller or built from the exception being handled.
 */
#include "platform/base/base.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace platform::base {

namespace {

void print_and_abort(std::string_view message)
{
    // The view need not end in a zero byte, so the precision limits how much is read.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::atomic<FatalHandler> g_handler { print_and_abort };

std::string describe_current_exception()
{
    try {
        // Rethrows the exception being handled to sort it by type; with none active, this calls
        // std::terminate.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

} // namespace

void set_fatal_handler(FatalHandler handler)
{
    // Null restores the default, so fatal() always has a function to call.
    g_handler.store(handler ? handler : print_and_abort);
}

void fatal(std::string_view message)
{
    g_handler.load()(message);
    // A handler that returns still ends the program.
    print_and_abort(message);
}

void fatal_from_current_exception(std::string_view where) noexcept
{
    std::string message;
    // Building the text may itself throw, such as std::bad_alloc, which would leave this noexcept
    // function through std::terminate before the handler ran.
    try {
        message = "unexpected failure in ";
        message += where;
        message += ": ";
        message += describe_current_exception();
    } catch (...) {
        message = "unexpected failure";
    }
    fatal(message);
}

void lower_thread_priority() noexcept
{
    // On Linux a nice value belongs to the thread the id names.
    constexpr int kBackgroundNice = 10;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

} // namespace platform::base
