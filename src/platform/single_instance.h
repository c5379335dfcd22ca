#pragma once

// One running program per user session: a named mutex on Windows, a lock file in the control
// folder elsewhere. Only "another instance already runs" is told; the guard is never waited on.

#include <memory>
#include <string>

namespace hygrowart {

class SingleInstance {
public:
    // `control_folder` holds the lock file where one is used.
    explicit SingleInstance(const std::string& control_folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool already_running() const { return _already_running; }
    // Releases the guard once; later calls do nothing.
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
    bool _already_running = false;
};

} // namespace hygrowart
