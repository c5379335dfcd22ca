#pragma once

// The event queue: any thread puts messages, the main thread takes them all every 150 ms.

#include <deque>
#include <mutex>

namespace hygrowart {

template <typename Message> class EventQueue {
public:
    void put(Message message)
    {
        const std::lock_guard lock(_mutex);
        _messages.push_back(std::move(message));
    }

    // Everything waiting, in arrival order.
    std::deque<Message> take_all()
    {
        std::deque<Message> taken;
        const std::lock_guard lock(_mutex);
        taken.swap(_messages);
        return taken;
    }

private:
    std::mutex _mutex;
    std::deque<Message> _messages;
};

} // namespace hygrowart
