/*
 * Turns SIGTERM and SIGINT into an ordinary callback on the Qt event loop by way of a pipe. The
 * handler writes one byte, the notifier on the read end wakes the loop, and the connected lambda
 * empties the pipe before it calls the request. The handlers are installed last and restored
 * first, so that they are not in place while the pipe or the notifier is missing.
 */
#include "platform/termination_requests.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace hygrowart {

namespace {

// The write end of the pipe the handler wakes the event loop through; a signal handler may only
// write to it.
volatile sig_atomic_t wake_descriptor = -1;

void on_signal(int)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    const char byte = 1;
    if (wake_descriptor >= 0) {
        // The pipe does not block: when it is full the byte is dropped, but those already waiting
        // wake the loop anyway.
        [[maybe_unused]] const ssize_t written = ::write(wake_descriptor, &byte, 1);
    }
    errno = saved_errno;
}

constexpr std::array<int, 2> WATCHED_SIGNALS = {SIGTERM, SIGINT};

class LinuxTerminationWatch final : public TerminationWatch {
public:
    explicit LinuxTerminationWatch(std::function<void()> request) : _request(std::move(request))
    {
        if (::pipe2(_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("Die Signalbehandlung konnte nicht eingerichtet werden.");
        }
        wake_descriptor = _pipe[1];
        _notifier = std::make_unique<QSocketNotifier>(_pipe[0], QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] {
            char bytes[16];
            // Signals that arrive before the loop gets here are merged into one request. Bytes
            // left behind would activate the notifier again.
            while (::read(_pipe[0], bytes, sizeof bytes) > 0) { }
            _request();
        });
        struct sigaction action { };
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t index = 0; index < WATCHED_SIGNALS.size(); ++index) {
            ::sigaction(WATCHED_SIGNALS[index], &action, &_previous[index]);
        }
    }

    ~LinuxTerminationWatch() override
    {
        for (std::size_t index = 0; index < WATCHED_SIGNALS.size(); ++index) {
            ::sigaction(WATCHED_SIGNALS[index], &_previous[index], nullptr);
        }
        wake_descriptor = -1;
        _notifier.reset();
        ::close(_pipe[0]);
        ::close(_pipe[1]);
    }

private:
    std::function<void()> _request;
    std::array<int, 2> _pipe {-1, -1};
    std::unique_ptr<QSocketNotifier> _notifier;
    std::array<struct sigaction, WATCHED_SIGNALS.size()> _previous {};
};

} // namespace

std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> request)
{
    return std::make_unique<LinuxTerminationWatch>(std::move(request));
}

} // namespace hygrowart
