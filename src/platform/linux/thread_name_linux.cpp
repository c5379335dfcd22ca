#include "platform/thread_name.h"

#include <pthread.h>

namespace hygrowart {

void set_current_thread_name(const std::string& name)
{
    // Linux keeps at most 15 characters and refuses longer names entirely.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace hygrowart
