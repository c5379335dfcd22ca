#pragma once

// Waiting in a widget test for something that arrives through the event queue: the event loop
// keeps running meanwhile, so queued results, timers and repaints happen.

#include <QApplication>

#include <chrono>
#include <functional>

namespace hygrowart::testing {

// Whether `condition` came to hold within `limit`.
inline bool wait_until(
    const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace hygrowart::testing
