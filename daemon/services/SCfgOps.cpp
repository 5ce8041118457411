#include "services/SCfgOps.h"

#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CallerBudget.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

namespace Service {

SCfgOps* SCfgOps::smpInstance = nullptr;

SCfgOps::SCfgOps() : ServiceBase("CfgOps"), parser(std::make_unique<QXACfgParser>()) { smpInstance = this; }

SCfgOps::~SCfgOps()
{
    if (smpInstance == this)
        smpInstance = nullptr;
}

void SCfgOps::init()
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    path = map->getAt(ParamNames::CfgPath)->getStr() + "/" + map->getAt(ParamNames::CfgFile)->getStr();
    parser->init(path);
}

bool SCfgOps::readConfig(uint64_t since) { return parser->readDefCfg(since); }

// The parser exists from construction on.
bool SCfgOps::readConfig(const std::string& file, bool reset, std::string* limits, bool byRoot, uint64_t since)
{
    return parser->importCfg(file, reset, limits, byRoot, since);
}

bool SCfgOps::saveConfig() { return parser->saveCfg(); }

void SCfgOps::loadConfig(bool byRoot)
{
    // Without data: never refused.
    SettingsDB::getInstance()->getEventHdl()->postEventFor(byRoot, SysCtrlEventE::ConfigLoaded);
}

bool SCfgOps::reload(bool byRoot, uint64_t since)
{
    const bool read = readConfig(since);
    SettingsDB::getInstance()->getEventHdl()->postFileReadEvent(byRoot, SysCtrlEventE::ConfigLoaded);
    return read;
}

bool SCfgOps::resetFile(uint64_t since) { return parser->resetCfg(since); }

bool SCfgOps::resetConfig(bool byRoot)
{
    const bool saved = resetFile();
    // Also after a failed save: the re-read then brings back what the file
    // holds, so memory and file agree again.
    loadConfig(byRoot);
    return saved;
}

const char* const SCfgOps::scmSaveJob = "SaveConfig";
const char* const SCfgOps::scmResetJob = "ResetConfig";
const char* const SCfgOps::scmLoadJob = "LoadConfig";

// ---- bus handlers (bus thread) ---------------------------------------------

namespace {

// Save, reset and reload run on the file service's worker, in the caller's
// part of its queue, in the order they came (also with the imports and
// copies there): the bus thread never waits for the file. The reply comes
// once the work has run; a request of a kind that waits at the end of its
// part is answered by that one (SFileOps::startCall). op runs on the worker
// with whether root asked and, for a reset or reload (reads), the moment
// the call came: meanwhile other connections' calls went on, and what they
// changed after it stays. false: a failure, named in *why.
template <typename Op>
int onFileWorker(const char* where, const char* kind, sd_bus_message* m, sd_bus_error* err, Op op, bool reads)
{
    return SFileOps::laterPlainCall(
        where, kind, m, err,
        [op](bool root, uint64_t since, std::string& why) {
            SCfgOps* s = SCfgOps::getInstance();
            if (!s) {
                why = "the configuration service is not there";
                return false;
            }
            return op(*s, root, since, why);
        },
        reads);
}

// A failed save is the caller's to know: the file was not written.
bool failedSave(const SCfgOps& s, std::string& why)
{
    why = "saving the user configuration to " + s.getPath() + " failed";
    return false;
}

} // namespace

// The file is read again when the call runs; the main loop then stops the
// application, reconfigures from what was read and starts the application,
// which the reply does not wait for. The reply is a success whatever the
// read gave (a file that cannot be read leaves the values as they were).
int methodLoadConfig(sd_bus_message* m, void*, sd_bus_error* err)
{
    return onFileWorker(
        "SCfgOps: LoadConfig", SCfgOps::scmLoadJob, m, err,
        [](SCfgOps& s, bool root, uint64_t since, std::string&) {
            s.reload(root, since);
            return true;
        },
        true);
}

int methodSaveConfig(sd_bus_message* m, void*, sd_bus_error* err)
{
    return onFileWorker(
        "SCfgOps: SaveConfig", SCfgOps::scmSaveJob, m, err,
        [](SCfgOps& s, bool, uint64_t, std::string& why) { return s.saveConfig() || failedSave(s, why); }, false);
}

// The defaults written, then the file read again as by LoadConfig (also
// after a failed write: memory then holds what the file holds); a failed
// write is an error reply. Both as at the moment the call came: the re-read
// takes the reset's own changes for its own, never a later caller's.
int methodResetConfig(sd_bus_message* m, void*, sd_bus_error* err)
{
    return onFileWorker(
        "SCfgOps: ResetConfig", SCfgOps::scmResetJob, m, err,
        [](SCfgOps& s, bool root, uint64_t since, std::string& why) {
            const bool written = s.resetFile(since) || failedSave(s, why);
            s.reload(root, since);
            return written;
        },
        true);
}

namespace {

// Reads the address argument and applies op to the list (with the part of
// the budget of the caller); op answers what addFavBounded answers.
template <typename Op>
int favMethod(const char* where, sd_bus_message* m, sd_bus_error* err, std::shared_ptr<FavList> list, Op op)
{
    return BusCall::guarded(where, err, [&]() -> int {
        const char* address = nullptr;
        int r = sd_bus_message_read(m, "s", &address);
        if (r < 0 || BusCall::tooLong(address, err, r, CallerBudget::scmMaxAddress))
            return r;
        const CallerBudget::PartE part = CallerBudget::commonPart(BusCall::callerIsRoot(m));
        switch (op(*list, std::string(address), part)) {
        case FavList::AddE::eFull:
            return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED, "a favourites list holds at most %zu entries",
                                     CallerBudget::scmMaxFavourites);
        case FavList::AddE::eOthersFull:
            return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                     "callers other than root hold at most %zu entries of a favourites list",
                                     CallerBudget::scmOthersMaxFavourites);
        case FavList::AddE::eOverBudget:
            return BusCall::overBudget(err, part);
        case FavList::AddE::eAdded:
        case FavList::AddE::eIgnored:
            break;
        }
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int favProperty(const char* where, sd_bus_message* reply, sd_bus_error* err, const std::shared_ptr<FavList>& list)
{
    return BusCall::guarded(where, err, [&]() -> int {
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const FavT& f : list->getFavs()) {
            if (r < 0)
                return r;
            r = sd_bus_message_append(reply, "s", utf8OrLatin1(f.url).c_str());
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

FavList::AddE add(FavList& l, const std::string& a, CallerBudget::PartE part)
{
    return l.addFavBounded(a, part);
}
FavList::AddE remove(FavList& l, const std::string& a, CallerBudget::PartE)
{
    l.removeFav(a);
    return FavList::AddE::eIgnored;
}

} // namespace

int methodAddFavVNC(sd_bus_message* m, void*, sd_bus_error* err)
{
    return favMethod("SCfgOps: AddFavoriteVNC", m, err, SettingsDB::getInstance()->getVNCList(), add);
}

int methodAddFavWeb(sd_bus_message* m, void*, sd_bus_error* err)
{
    return favMethod("SCfgOps: AddFavoriteWeb", m, err, SettingsDB::getInstance()->getWebList(), add);
}

int methodRemoveFavVNC(sd_bus_message* m, void*, sd_bus_error* err)
{
    return favMethod("SCfgOps: RemoveFavoriteVNC", m, err, SettingsDB::getInstance()->getVNCList(), remove);
}

int methodRemoveFavWeb(sd_bus_message* m, void*, sd_bus_error* err)
{
    return favMethod("SCfgOps: RemoveFavoriteWeb", m, err, SettingsDB::getInstance()->getWebList(), remove);
}

int propFavsVNC(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return favProperty("SCfgOps: FavoritesVNC", reply, err, SettingsDB::getInstance()->getVNCList());
}

int propFavsWeb(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return favProperty("SCfgOps: FavoritesWeb", reply, err, SettingsDB::getInstance()->getWebList());
}

namespace {
// The lists change without a change signal (also by re-reading the file), so
// the properties are declared without one: clients read them afresh.
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadConfig", "", "", methodLoadConfig, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SaveConfig", "", "", methodSaveConfig, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetConfig", "", "", methodResetConfig, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddFavoriteVNC", "s", "", methodAddFavVNC, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddFavoriteWeb", "s", "", methodAddFavWeb, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveFavoriteVNC", "s", "", methodRemoveFavVNC, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveFavoriteWeb", "s", "", methodRemoveFavWeb, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("FavoritesVNC", "as", propFavsVNC, 0, 0),
    SD_BUS_PROPERTY("FavoritesWeb", "as", propFavsWeb, 0, 0),
    SD_BUS_VTABLE_END,
};
} // namespace

const sd_bus_vtable* SCfgOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SCfgOps* ServiceCtrl::getCfgOps() const { return typed<Service::SCfgOps>(Service::eCfgOps); }

TVX_REGISTER_SERVICE(Service::SCfgOps)
