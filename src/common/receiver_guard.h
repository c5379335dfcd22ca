#pragma once

// Calls from worker threads into an object that may go first. The object keeps a ReceiverGuard,
// hands out its callbacks through guard() and closes the guard first thing in its destructor:
// a call in progress finishes before close() returns, and every later call does nothing. So a
// worker's post can never reach a receiver that is being destroyed, whatever the order in which
// the receiver's members end.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace hygrowart {

class ReceiverGuard {
public:
    ReceiverGuard() = default;
    ~ReceiverGuard() { close(); }
    ReceiverGuard(const ReceiverGuard&) = delete;
    ReceiverGuard& operator=(const ReceiverGuard&) = delete;

    // `function` wrapped so that it runs only while the guard is open. Guarded calls may run on
    // several threads at once; they must not wait for the thread that closes the guard.
    template <typename Function> auto guard(Function function) const
    {
        return [state = _state, function = std::move(function)](auto&&... arguments) {
            const std::shared_lock lock(state->mutex);
            if (state->open) {
                function(std::forward<decltype(arguments)>(arguments)...);
            }
        };
    }

    // Waits for the guarded calls in progress; no guarded call runs afterwards.
    void close()
    {
        const std::unique_lock lock(_state->mutex);
        _state->open = false;
    }

private:
    struct State {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace hygrowart
