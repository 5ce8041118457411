// Helpers of the plug-in tests: where the built plug-ins are, folders of
// plug-ins, log lines, and calls through a virtual table slot.
#pragma once

#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::plugintest {

// The demo plug-ins (platform/plugins) and the test fixtures.
inline std::string pluginDir() { return tvx::test::buildDir() + "/plugins"; }
inline std::string plugin(const std::string& name) { return pluginDir() + "/libtvxp_" + name + ".so"; }
inline std::string fixtureDir() { return tvx::test::buildDir() + "/test-plugins"; }
inline std::string fixture(const std::string& name) { return fixtureDir() + "/libtvxfix_" + name + ".so"; }

// A fresh folder in the build tree (an absolute prefix puts it there),
// which unlike /tmp is sure to allow mapping code.
class PluginFolder : public tvx::test::TempDir {
public:
    PluginFolder() : TempDir(fixtureDir() + "/folder") {}
};

inline void install(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline void setPluginPath(const std::string& path)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::TavrixPluginPath)->setStr(path);
}

inline void setCfg(const std::string& name, const std::string& value)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value);
}

// The given names in the order the system lists the folder.
inline std::vector<std::string> listingOrder(const std::string& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::find(names.begin(), names.end(), e->d_name) != names.end())
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Lines of a log text that contain `part`, without their line ends.
inline std::vector<std::string> logLines(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos)
            out.push_back(line);
    return out;
}

// Calls virtual table slot `slot` of the object directly, as a program
// built against a header with that slot order would. The Itanium C++ ABI
// puts the slots in declaration order and passes the object first.
#if defined(__clang__)
#define TVX_NO_SANITIZE_FUNCTION __attribute__((no_sanitize("function")))
#else
#define TVX_NO_SANITIZE_FUNCTION
#endif
template <typename R, typename... A>
TVX_NO_SANITIZE_FUNCTION R callSlot(const void* obj, std::size_t slot, A... args)
{
    void* const* vtable = *static_cast<void* const* const*>(obj);
    auto fn = reinterpret_cast<R (*)(const void*, A...)>(vtable[slot]);
    return fn(obj, args...);
}

} // namespace tvx::plugintest
