/*
 * Scans the plug-in folder, opens each matching library, has its Maker build one object and keeps
 * that object with the kind and name it reported. Lookups then search these stored values under a
 * shared lock and hand out plain pointers, so they run no plug-in code. Loading takes the
 * exclusive lock just to append a finished entry. Pointers handed out stay valid until the
 * controller is destroyed, because entries are not removed earlier.
 */
#include "core/PluginCtrl.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

namespace {

// "libx.so" qualifies; "a.so" (nothing before the suffix worth a library
// name) and versioned names such as "libx.so.1" do not.
bool isPluginName(const std::string& name)
{
    // The length test must come first: for a name shorter than 3 characters, size() - 3 would wrap
    // around and compare would throw.
    return name.size() > 4 && name.compare(name.size() - 3, 3, ".so") == 0;
}

std::string dlErrorText()
{
    // Reading dlerror also clears it, so a second call would return null; the text is therefore
    // fetched once and copied.
    const char* e = dlerror();
    return e ? e : "unknown error";
}

} // namespace

PluginCtrl::PluginCtrl() : plugins(std::make_unique<std::list<Entry>>()) {}

// Takes no lock, so lookups by other threads must have ended before.
PluginCtrl::~PluginCtrl()
{
    // Every object goes before any library is closed: an object's
    // destructor is code of its library.
    for (auto& p : *plugins)
        p.object.reset();
    for (void* handle : libraries)
        dlclose(handle);
    libraries.clear();
    // The entries now hold just null pointers and the daemon's own strings, so destroying them
    // needs no library code.
    plugins.reset();
}

void PluginCtrl::loadPlugins()
{
    const std::string dir = SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::TavrixPluginPath)->getStr();
    LOG_DEBUG << "Open plugin: " << dir << "\n";

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_WARNING << "PluginCtrl::loadPlugins: failed to access plugin directory\n";
        return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        LOG_WARNING << "PluginCtrl::loadPlugins: failed to list plugin directory: " << Log::sysError(errno) << "\n";
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and
        // loading the previous plug-in may have left it set.
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0)
                LOG_WARNING << "PluginCtrl::loadPlugins: failed to list plugin directory: " << Log::sysError(errno)
                            << "\n";
            break;
        }
        const std::string file = entry->d_name;
        if (!isPluginName(file))
            continue;
        loadOne(dir, file);
    }
    ::closedir(d);
}

void PluginCtrl::loadOne(const std::string& dir, const std::string& file)
{
    LOG_DEBUG << "Trying to load plugin: " << file << "\n";
    // Every symbol is bound now: a plug-in that needs something the daemon
    // lacks is refused here instead of ending the daemon at its first call.
    void* handle = dlopen((dir + "/" + file).c_str(), RTLD_NOW);
    if (!handle) {
        LOG_ERROR << "Failed to open plugin: " << file << ": " << dlErrorText() << "\n";
        return;
    }
    dlerror();
    // A symbol's value may itself be null, so failure shows in dlerror, which was emptied just
    // before. The text is logged ahead of dlclose, which may overwrite it.
    void* sym = dlsym(handle, "Maker");
    const char* err = dlerror();
    if (err || !sym) {
        LOG_ERROR << "Failed to find plugin function: " << file << ": " << (err ? err : "null symbol") << "\n";
        dlclose(handle);
        return;
    }

    // A plug-in's failure to make its object must not end the start-up.
    std::unique_ptr<Plugin::TavrixPluginBase> obj;
    // Stays in place when Maker returns null without throwing.
    std::string why = "no object";
    try {
        obj = reinterpret_cast<Plugin::MakerFn>(sym)();
    } catch (const std::exception& e) {
        // Copied, because the exception is gone by the time the reason is logged.
        why = e.what();
    } catch (...) {
        why = "unknown exception";
    }
    // The kind is a placeholder until getType has answered.
    Entry entry{std::move(obj), Plugin::eBuzzer, std::string()};
    if (entry.object) {
        const std::string who = "PluginCtrl: " + file;
        if (!callPlugin(who.c_str(), "getType and getName", [&entry] {
                entry.type = entry.object->getType();
                entry.name = entry.object->getName();
            })) {
            why = "it cannot tell its kind and name";
            // The object has to go while its library is still open, as its destructor is code of
            // that library; dlclose follows below.
            entry.object.reset();
        }
    }
    if (!entry.object) {
        LOG_ERROR << "Failed to create plugin: " << file << ": " << why << "\n";
        dlclose(handle);
        return;
    }
    // Maker, getType and getName have already run without the lock, so a plug-in that looks up
    // another one meanwhile does not deadlock.
    std::unique_lock<std::shared_mutex> lk(mtx);
    plugins->push_back(std::move(entry));
    libraries.push_back(handle);
}

Plugin::TavrixPluginBase* PluginCtrl::getPlugin(Plugin::TypeE type) const
{
    std::shared_lock<std::shared_mutex> lk(mtx);
    for (const auto& p : *plugins)
        if (p.type == type)
            return p.object.get();
    return nullptr;
}

Plugin::TavrixPluginBase* PluginCtrl::getPlugin(const std::string& name) const
{
    std::shared_lock<std::shared_mutex> lk(mtx);
    for (const auto& p : *plugins)
        if (p.name == name)
            return p.object.get();
    return nullptr;
}

std::string PluginCtrl::nameOf(const Plugin::TavrixPluginBase& plugin) const
{
    std::shared_lock<std::shared_mutex> lk(mtx);
    for (const auto& p : *plugins)
        if (p.object.get() == &plugin)
            return p.name;
    return "?";
}

std::unique_ptr<PluginCtrl::PluginList> PluginCtrl::getPlugins(Plugin::TypeE type) const
{
    // With no match the caller gets an empty list, not null. It is a snapshot: plug-ins loaded
    // later do not appear in it.
    auto list = std::make_unique<PluginList>();
    std::shared_lock<std::shared_mutex> lk(mtx);
    for (const auto& p : *plugins)
        if (p.type == type)
            list->push_back(p.object.get());
    return list;
}
