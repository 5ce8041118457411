// The shared objects open the default connection when they are loaded and
// close it when they are unloaded.
#include <zent/zent.h>

namespace {

__attribute__((constructor)) void zentLoad()
{
    zent_init();
}

__attribute__((destructor)) void zentUnload()
{
    zent_fini();
}

} // namespace
