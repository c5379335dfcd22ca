#include "common/worker_thread.h"

#include "common/stop_wait.h"

#include "platform/thread_name.h"

#include <QLoggingCategory>
#include <QString>

Q_LOGGING_CATEGORY(lcWorker, "Hygrowart")

namespace hygrowart {

namespace {
// The running body's token, which lives in the thread's own function object. Only a pointer is
// per-thread: a thread_local with a destructor is unsafe with MinGW's GCC 12, whose emulated TLS
// frees a thread's storage before the destructors run.
thread_local const std::stop_token* current_body_stop_token = nullptr;
} // namespace

std::stop_token current_worker_stop_token()
{
    return current_body_stop_token != nullptr ? *current_body_stop_token : std::stop_token();
}

WorkerThread::~WorkerThread()
{
    stop();
}

bool WorkerThread::start(std::string name, Body body)
{
    if (_thread.joinable()) {
        return false;
    }
    {
        const std::lock_guard lock(_mutex);
        _woken = false;
        _finished = false;
    }
    _stop_source = std::stop_source();
    _stop_token = _stop_source.get_token();
    _thread = std::thread([this, name = std::move(name), body = std::move(body), token = _stop_token] {
        set_current_thread_name(name);
        current_body_stop_token = &token;
        try {
            body(token);
        } catch (const std::exception& error) {
            // Workers catch their own failures; this only keeps one that slipped through from
            // ending the program.
            qCCritical(lcWorker).noquote()
                << QString::fromStdString(name) + QStringLiteral(": unerwarteter Fehler:") << error.what();
        } catch (...) {
            qCCritical(lcWorker).noquote() << QString::fromStdString(name) + QStringLiteral(": unerwarteter Fehler");
        }
        current_body_stop_token = nullptr;
        {
            const std::lock_guard lock(_mutex);
            _finished = true;
        }
        _changed.notify_all();
    });
    return true;
}

void WorkerThread::request_stop()
{
    _stop_source.request_stop();
}

void WorkerThread::stop()
{
    request_stop();
    // A body that stops its own worker cannot wait for itself; its owner joins it later.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
}

bool WorkerThread::wait_finished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _finished; });
}

void WorkerThread::wake()
{
    {
        const std::lock_guard lock(_mutex);
        _woken = true;
    }
    // wait() and wait_finished() sleep on the same condition variable; notifying just one could
    // pick the wrong sleeper.
    _changed.notify_all();
}

bool WorkerThread::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_mutex);
    wait_for_or_stop(_changed, lock, _stop_token, timeout, [this] { return _woken; });
    _woken = false;
    return !_stop_token.stop_requested();
}

} // namespace hygrowart
