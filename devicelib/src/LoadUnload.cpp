// The shared objects open the default connection when they are loaded and
// close it when they are unloaded, as zent_init and zent_fini do. The calls
// stay inside the library, so that another build of it loaded into the same
// process cannot take them over.
#include "Connection.h"

namespace {

__attribute__((constructor)) void zentLoad()
{
    zent::openDefaultConnection();
}

__attribute__((destructor)) void zentUnload()
{
    zent::closeDefaultConnection();
}

} // namespace
