// The operations CVlox answers without doing anything: those the device does
// not support, and those this build does not provide yet.
#include "CVlox.h"

#include <istream>

namespace zent {

#define ZENT_SLOT(slot, kind, result, name, params) ZENT_VLOX_DEF_##kind(result, name, params)
#define ZENT_VLOX_SLOT(slot, kind, result, name, params) ZENT_VLOX_DEF_##kind(result, name, params)
#define ZENT_VLOX_DEF_BASE(result, name, params)
#define ZENT_VLOX_DEF_BASE_TODO(result, name, params)
#define ZENT_VLOX_DEF_BASE_VLOX(result, name, params)
#define ZENT_VLOX_DEF_VLOX(result, name, params)
#define ZENT_VLOX_DEF_VLOX_NOTSUP(result, name, params) \
    result CVlox::name params { return kNotSupported; }
#define ZENT_VLOX_DEF_VLOX_TODO(result, name, params) \
    result CVlox::name params { return kNotProvided; }
#include "ZentSlots.def"
#include "VloxSlots.def"

} // namespace zent
