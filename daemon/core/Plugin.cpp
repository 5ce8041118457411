// Out-of-line members of the plug-in interfaces: their virtual tables and
// type information live in the daemon alone, so that a run-time type check
// of a plug-in object compares against one definition.
#include "core/Plugin.h"

namespace Plugin {

TavrixPluginBase::TavrixPluginBase(std::string name) : name(std::move(name)) {}
TavrixPluginBase::~TavrixPluginBase() = default;
const std::string& TavrixPluginBase::getName() const { return name; }
uint32_t TavrixPluginBase::getVersion() const { return 0; }
void TavrixPluginBase::deinit() {}

BuzzerIf::~BuzzerIf() = default;
InputHdlIf::~InputHdlIf() = default;
PlatformIf::~PlatformIf() = default;
GPIOHdlIf::~GPIOHdlIf() = default;
SysCtrlIf::~SysCtrlIf() = default;

} // namespace Plugin
