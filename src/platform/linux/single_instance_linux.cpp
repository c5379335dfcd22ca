#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hygrowart {

// An advisory lock on a file in the control folder: the system releases it when the process
// ends in any way, so a crashed instance never blocks the next start.
struct SingleInstance::Handle {
    int descriptor = -1;
};

SingleInstance::SingleInstance(const std::string& control_folder) : _handle(std::make_unique<Handle>())
{
    const std::string path = control_folder + "/hygrowart.lock";
    _handle->descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_handle->descriptor >= 0 && ::flock(_handle->descriptor, LOCK_EX | LOCK_NB) != 0) {
        _already_running = true;
        ::close(_handle->descriptor);
        _handle->descriptor = -1;
    }
}

SingleInstance::~SingleInstance()
{
    close();
}

void SingleInstance::close()
{
    if (_handle && _handle->descriptor >= 0) {
        ::close(_handle->descriptor);
        _handle->descriptor = -1;
    }
}

} // namespace hygrowart
