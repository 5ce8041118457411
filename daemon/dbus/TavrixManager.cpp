#include "dbus/TavrixManager.h"

#include "core/CallerBudget.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "dbus/CallerGate.h"
#include "services/ServiceCtrl.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

const std::string TavrixManager::scmBusName = "com.kestrova.tavrix";
const std::string TavrixManager::scmObjPath = "/com/kestrova/tavrix";
const std::string TavrixManager::scmInterface = "com.kestrova.tavrix";

std::atomic<bool> TavrixManager::Ready{false};

namespace {

// Variables added over the bus, for the whole life of the daemon (they are
// never removed): those root added, and those of every other caller.
std::atomic<size_t> gAddedVars[3]{}; // by part of the budget (the added ones only)

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }

// The object registered under a parameter id, or null.
CfgObj* byId(CfgObjMap& map, uint32_t id)
{
    ParamE p = toParamE(static_cast<int32_t>(id));
    return map.exists(p) ? map.at(p) : nullptr;
}

CfgObj* byName(CfgObjMap& map, const char* name) { return map.exists(name) ? map.at(name) : nullptr; }

const char* signalName(CHwObjTypE type)
{
    switch (type) {
    case CHwObjTypE::eKey: return "KeyActivity";
    case CHwObjTypE::ePushBtn: return "PushBtnActivity";
    case CHwObjTypE::eSelSwitch: return "SelSwitchActivity";
    case CHwObjTypE::eKeySwitch: return "KeySwitchActivity";
    case CHwObjTypE::eDigitalIn: return "DigitalIn";
    case CHwObjTypE::eDigitalOutError: return "DigitalOutError";
    case CHwObjTypE::eDigitalOutReadBack: return "DigitalOutReadBack";
    }
    return nullptr;
}

// A refused change of a value of the daemon configuration file (whose
// values name the commands the daemon runs as root and the user it runs
// applications as): AccessDenied for callers other than root, with a
// limited log line (callers may repeat it as often as they like).
int refuseDaemonValue(sd_bus_error* err, const std::string& what)
{
    static Log::RepeatedLine refused;
    refused.log(Log::eWarning, "TavrixManager: change of a daemon configuration value refused: caller is not root\n");
    return sd_bus_error_setf(err, SD_BUS_ERROR_ACCESS_DENIED,
                             "%s is a value of the daemon configuration; only root may change it", what.c_str());
}

// Sets a user parameter to the text of the value read by read() (the text
// CfgObjVar's setters store), within the callers' budget; any other object
// is left alone, but a value of the daemon configuration is refused to
// callers other than root, as it is by name.
template <typename Read>
int setParam(sd_bus_message* m, sd_bus_error* err, const char* where, Read&& read)
{
    return BusCall::guarded(where, err, [&]() -> int {
        auto map = cfgMap();
        uint32_t id = 0;
        int r = sd_bus_message_read(m, "u", &id);
        if (r < 0)
            return r;
        std::string text;
        r = read(m, err, text);
        if (r < 0)
            return r;
        CfgObj* o = byId(*map, id);
        if (o && o->isType(eTavrixCfgVarType) && !BusCall::callerIsRoot(m))
            return refuseDaemonValue(err, "parameter " + std::to_string(id));
        auto* v = o && o->isType(eXmlCfgVarType) ? dynamic_cast<CfgObjVar*>(o) : nullptr;
        if (v) {
            const bool byRoot = BusCall::callerIsRoot(m);
            if (!v->setStrWithin(text, byRoot))
                return BusCall::overBudget(err, CallerBudget::commonPart(byRoot));
        }
        return sd_bus_reply_method_return(m, nullptr);
    });
}

} // namespace

// ---- main object handlers (run on the bus thread) -------------------------

namespace {

// Reads the id (or name) argument and answers with reply(object), the object
// being null when nothing is registered under it.
template <typename F>
int answerById(const char* where, sd_bus_message* m, sd_bus_error* err, F&& reply)
{
    return BusCall::guarded(where, err, [&]() -> int {
        auto map = cfgMap();
        uint32_t id = 0;
        int r = sd_bus_message_read(m, "u", &id);
        return r < 0 ? r : reply(byId(*map, id));
    });
}

template <typename F>
int answerByName(const char* where, sd_bus_message* m, sd_bus_error* err, F&& reply)
{
    return BusCall::guarded(where, err, [&]() -> int {
        auto map = cfgMap();
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "s", &name);
        return r < 0 ? r : reply(byName(*map, name));
    });
}

// Text that is not valid UTF-8 (from a file or a plug-in) would make the
// bus library refuse the whole reply: such bytes go out as Latin-1.
int replyStr(sd_bus_message* m, CfgObj* o)
{
    const std::string v = o ? utf8OrLatin1(o->getStr()) : std::string();
    return sd_bus_reply_method_return(m, "s", v.c_str());
}
int replyInt(sd_bus_message* m, CfgObj* o) { return sd_bus_reply_method_return(m, "i", int32_t(o ? o->getInt() : 0)); }
int replyBool(sd_bus_message* m, CfgObj* o) { return sd_bus_reply_method_return(m, "b", (o && o->getInt() != 0) ? 1 : 0); }

} // namespace

int methodGetParamStr(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerById("TavrixManager: GetParamString", m, err, [m](CfgObj* o) { return replyStr(m, o); });
}

int methodGetParamBool(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerById("TavrixManager: GetParamBool", m, err, [m](CfgObj* o) { return replyBool(m, o); });
}

int methodGetParamInt(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerById("TavrixManager: GetParamInt", m, err, [m](CfgObj* o) { return replyInt(m, o); });
}

int methodGetParamDouble(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerById("TavrixManager: GetParamDouble", m, err,
                      [m](CfgObj* o) { return sd_bus_reply_method_return(m, "d", o ? o->getDouble() : 0.0); });
}

int methodSetParamStr(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setParam(m, err, "TavrixManager: SetParamString", [](sd_bus_message* msg, sd_bus_error* e, std::string& t) {
        const char* v = nullptr;
        int r = sd_bus_message_read(msg, "s", &v);
        if (r < 0 || BusCall::tooLong(v, e, r))
            return r;
        t = v;
        return 0;
    });
}

int methodSetParamBool(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setParam(m, err, "TavrixManager: SetParamBool", [](sd_bus_message* msg, sd_bus_error*, std::string& t) {
        int v = 0;
        int r = sd_bus_message_read(msg, "b", &v);
        t = v ? "1" : "0";
        return r;
    });
}

int methodSetParamInt(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setParam(m, err, "TavrixManager: SetParamInt", [](sd_bus_message* msg, sd_bus_error*, std::string& t) {
        int32_t v = 0;
        int r = sd_bus_message_read(msg, "i", &v);
        t = std::to_string(v);
        return r;
    });
}

int methodSetParamDouble(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setParam(m, err, "TavrixManager: SetParamDouble", [](sd_bus_message* msg, sd_bus_error*, std::string& t) {
        double v = 0;
        int r = sd_bus_message_read(msg, "d", &v);
        t = CfgConv::fromDouble(v);
        return r;
    });
}

int methodGetCfgStr(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerByName("TavrixManager: GetCfgString", m, err, [m](CfgObj* o) { return replyStr(m, o); });
}

int methodGetCfgInt(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerByName("TavrixManager: GetCfgInt", m, err, [m](CfgObj* o) { return replyInt(m, o); });
}

int methodGetCfgBool(sd_bus_message* m, void*, sd_bus_error* err)
{
    return answerByName("TavrixManager: GetCfgBool", m, err, [m](CfgObj* o) { return replyBool(m, o); });
}

namespace {

// The text-holding object under name that the caller of m may change, or
// null when there is none (nothing happens then). A value of the daemon's
// configuration file only root may change (AccessDenied for others, in r).
CfgObjVar* settableByName(sd_bus_message* m, sd_bus_error* err, const char* name, int& r)
{
    auto* v = dynamic_cast<CfgObjVar*>(byName(*cfgMap(), name));
    if (v && v->isType(eTavrixCfgVarType) && !BusCall::callerIsRoot(m)) {
        r = refuseDaemonValue(err, name);
        return nullptr;
    }
    return v;
}

// Sets the text a caller gives to v (when there is one) within the part of
// the budget that the text goes to, and replies.
int setWithin(sd_bus_message* m, sd_bus_error* err, CfgObjVar* v, const std::string& text)
{
    if (v) {
        const bool added = dynamic_cast<AppCfgVar*>(v) != nullptr;
        const bool byRoot = BusCall::callerIsRoot(m);
        if (!v->setStrWithin(text, byRoot))
            return BusCall::overBudget(err, added ? CallerBudget::addedPart(byRoot) : CallerBudget::commonPart(byRoot));
    }
    return sd_bus_reply_method_return(m, nullptr);
}

} // namespace

int methodSetCfgStr(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("TavrixManager: SetCfgString", err, [&]() -> int {
        const char* name = nullptr;
        const char* value = nullptr;
        int r = sd_bus_message_read(m, "ss", &name, &value);
        if (r < 0 || BusCall::tooLong(value, err, r))
            return r;
        CfgObjVar* v = settableByName(m, err, name, r);
        if (r < 0)
            return r;
        return setWithin(m, err, v, value);
    });
}

int methodSetCfgInt(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("TavrixManager: SetCfgInt", err, [&]() -> int {
        const char* name = nullptr;
        int32_t value = 0;
        int r = sd_bus_message_read(m, "si", &name, &value);
        if (r < 0)
            return r;
        CfgObjVar* v = settableByName(m, err, name, r);
        if (r < 0)
            return r;
        return setWithin(m, err, v, std::to_string(value));
    });
}

int methodAddCfgVar(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("TavrixManager: AddCfgVar", err, [&]() -> int {
        auto map = cfgMap();
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "s", &name);
        if (r < 0 || BusCall::tooLong(name, err, r))
            return r;
        if (map->exists(std::string(name)))
            return sd_bus_reply_method_return(m, nullptr);
        // Added variables are never removed: their number is bounded, and
        // their names count for good in the part of the budget of the
        // caller who added them. Neither reaches the parameters and
        // favourites, nor, for callers other than root, root's.
        const bool byRoot = BusCall::callerIsRoot(m);
        const CallerBudget::PartE part = CallerBudget::addedPart(byRoot);
        std::atomic<size_t>& count = gAddedVars[part];
        if (count.fetch_add(1) >= CallerBudget::scmMaxAddedVars) {
            count.fetch_sub(1);
            return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED, "at most %zu variables may be added",
                                     CallerBudget::scmMaxAddedVars);
        }
        const size_t nameCost = CallerBudget::cost(name);
        if (!CallerBudget::take(0, nameCost, part)) {
            count.fetch_sub(1);
            return BusCall::overBudget(err, part);
        }
        // Gives the name's share back when it is deleted.
        auto* var = new AppCfgVar(nameCost, byRoot);
        if (!map->emplace(std::string(name), var)) {
            delete var;
            count.fetch_sub(1);
        }
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int propReady(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return BusCall::guarded("TavrixManager: Ready", err,
                            [&]() -> int { return sd_bus_message_append(reply, "b", TavrixManager::isReady() ? 1 : 0); });
}

namespace {
const sd_bus_vtable kMainVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetParamString", "u", "s", methodGetParamStr, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetParamBool", "u", "b", methodGetParamBool, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetParamInt", "u", "i", methodGetParamInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetParamDouble", "u", "d", methodGetParamDouble, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetParamString", "us", "", methodSetParamStr, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetParamBool", "ub", "", methodSetParamBool, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetParamInt", "ui", "", methodSetParamInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetParamDouble", "ud", "", methodSetParamDouble, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCfgString", "s", "s", methodGetCfgStr, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCfgInt", "s", "i", methodGetCfgInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCfgBool", "s", "b", methodGetCfgBool, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCfgString", "ss", "", methodSetCfgStr, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCfgInt", "si", "", methodSetCfgInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddCfgVar", "s", "", methodAddCfgVar, SD_BUS_VTABLE_UNPRIVILEGED),
    // Changes once, from false to true, with PropertiesChanged.
    SD_BUS_PROPERTY("Ready", "b", propReady, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("KeyActivity", "a(qy)", 0),
    SD_BUS_SIGNAL("PushBtnActivity", "a(qy)", 0),
    SD_BUS_SIGNAL("SelSwitchActivity", "a(qy)", 0),
    SD_BUS_SIGNAL("KeySwitchActivity", "a(qy)", 0),
    SD_BUS_SIGNAL("DigitalIn", "yb", 0),
    SD_BUS_SIGNAL("DigitalOutError", "yb", 0),
    SD_BUS_SIGNAL("DigitalOutReadBack", "yb", 0),
    SD_BUS_SIGNAL("StartupFinished", "", 0),
    SD_BUS_SIGNAL("TouchCalibration", "b", 0),
    SD_BUS_VTABLE_END,
};

// A connection to the system bus as sd_bus_open_system makes it, but one
// that takes no file descriptors: passing them is not negotiated, so the
// bus refuses a call that carries some (no member takes one), and a call
// the daemon holds never keeps descriptors open in it.
int openSystemBus(sd_bus** out)
{
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    if (r < 0)
        return r;
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    r = sd_bus_set_address(b, address ? address : "unix:path=/run/dbus/system_bus_socket");
    if (r >= 0)
        r = sd_bus_set_bus_client(b, 1);
    // Per-member access control, as on any system bus connection.
    if (r >= 0)
        r = sd_bus_set_trusted(b, 0);
    if (r >= 0)
        r = sd_bus_negotiate_fds(b, 0);
    if (r >= 0)
        r = sd_bus_start(b);
    if (r < 0) {
        sd_bus_close_unref(b);
        return r;
    }
    *out = b;
    return 0;
}

int drainWake(sd_event_source*, int fd, uint32_t, void*)
{
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof v);
    (void)n;
    return 0;
}
} // namespace

// ---- TavrixManager ---------------------------------------------------------

TavrixManager::TavrixManager(std::mutex* busMutex, LookupsE lookups)
    : ownLookupConn(lookups == LookupsE::eOwnConnection), busMtx(busMutex ? *busMutex : ownMtx)
{
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TavrixManager::BusLock::BusLock(TavrixManager& m) : mgr(m), nested(m.busMtxOwner.load() == std::this_thread::get_id())
{
    if (!nested) {
        mgr.busMtx.lock();
        mgr.busMtxOwner = std::this_thread::get_id();
    }
}

TavrixManager::BusLock::~BusLock()
{
    if (!nested) {
        mgr.busMtxOwner = std::thread::id();
        mgr.busMtx.unlock();
    }
}

TavrixManager::~TavrixManager()
{
    stop();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void TavrixManager::start() { startThread(); }

void TavrixManager::stop()
{
    requestStop();
    stopThread();
    connected = false;
}

void TavrixManager::wakeForStop() { wakeLoop(); }

void TavrixManager::wakeLoop()
{
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
}

sd_bus* TavrixManager::getDBus() { return bus.load(); }

namespace {

// Connections whose descriptor was closed under them by a fault elsewhere
// in the process. They are never freed: freeing one closes its descriptor
// number, which is no longer theirs (another file's now, or none, which the
// library takes for a fatal error). Kept here (never destroyed, not even at
// exit), they stay reachable.
std::mutex gAbandonedMtx;
std::vector<sd_bus*>* const gAbandoned = new std::vector<sd_bus*>;

} // namespace

void TavrixManager::releaseConn()
{
    // The held calls and the gate's slots hold the connections.
    gate.reset();
    if (lookupBus) {
        sd_bus_detach_event(lookupBus);
        // Not flushed: nothing is left to send that anyone waits for.
        lookupBus = sd_bus_close_unref(lookupBus);
    }
    checkSource = sd_event_source_unref(checkSource);
    wakeSource = sd_event_source_unref(wakeSource);
    if (sd_bus* b = bus.exchange(nullptr)) {
        sd_bus_detach_event(b);
        if (socketLost) {
            std::lock_guard<std::mutex> lk(gAbandonedMtx);
            gAbandoned->push_back(b);
        } else {
            sd_bus_flush_close_unref(b);
        }
    }
    socketLost = false;
    loop = sd_event_unref(loop);
}

uint64_t TavrixManager::checkPeriodUs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(scmCheckPeriod).count());
}

bool TavrixManager::sameSocket(sd_bus* b) const
{
    struct stat st {};
    const int fd = sd_bus_get_fd(b);
    return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == socketDev && st.st_ino == socketIno;
}

int TavrixManager::onCheck(sd_event_source* source, uint64_t, void* userdata)
{
    // Runs inside the dispatch, under the bus lock.
    auto* self = static_cast<TavrixManager*>(userdata);
    sd_bus* b = self->bus.load();
    if (b && !self->sameSocket(b)) {
        LOG_ERROR << "TavrixManager: the descriptor of the system bus connection was closed under it\n";
        self->socketLost = true;
        sd_event_exit(sd_event_source_get_event(source), 0);
        return 0;
    }
    if (sd_event_source_set_time_relative(source, checkPeriodUs()) >= 0)
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    return 0;
}

bool TavrixManager::initDBusConn()
{
    // Nothing of this attempt is seen by other threads before it is
    // published at the end: the bus lock is not held while the bus is asked
    // for the name, a call that waits for the bus up to the library's
    // time-out. The loop is this thread's own.
    sd_bus* b = nullptr;
    auto fail = [&](const char* what, int r) {
        connectFailure.log(Log::eError, what + Log::sysError(-r) + "\n");
        BusLock lk(*this);
        gate.reset();
        // Not flushed: a connection that never came up would be waited for
        // without a limit.
        sd_bus_close_unref(b);
        releaseConn();
        return false;
    };
    int r = sd_event_default(&loop);
    if (r < 0) {
        loop = nullptr;
        return fail("TavrixManager: Failed to create sd event: ", r);
    }
    sd_event_set_watchdog(loop, 1);
    if (wakeFd >= 0)
        sd_event_add_io(loop, &wakeSource, wakeFd, EPOLLIN, drainWake, nullptr);
    r = openSystemBus(&b);
    if (r < 0) {
        b = nullptr;
        return fail("TavrixManager: Failed to open dbus system session: ", r);
    }
    // Before anything can call: every call is dispatched only once its
    // sender is known.
    {
        auto g = std::make_unique<CallerGate>(b);
        r = g->install();
        BusLock lk(*this);
        gate = std::move(g);
    }
    if (r < 0)
        return fail("TavrixManager: Failed to install the caller gate: ", r);
    r = sd_bus_add_object_vtable(b, nullptr, scmObjPath.c_str(), scmInterface.c_str(), kMainVTable, nullptr);
    if (r < 0)
        return fail("TavrixManager: Failed to register object: ", r);
    auto services = SettingsDB::getInstance()->getServiceCtrl();
    for (const auto& [type, svc] : *services->getServices()) {
        const sd_bus_vtable* vt = svc->getBusVTable();
        if (!vt)
            continue;
        const std::string* section = svc->getDBusSection();
        const std::string name = section ? *section : std::string();
        r = sd_bus_add_object_vtable(b, nullptr, objectPath(name).c_str(), interfaceName(name).c_str(), vt, nullptr);
        if (r < 0) {
            const std::string msg = "TavrixManager: Failed to register object " + svc->getName() + ": ";
            return fail(msg.c_str(), r);
        }
    }
    r = sd_bus_request_name(b, scmBusName.c_str(), 0);
    if (r < 0)
        return fail("TavrixManager: Failed to register name dbus name: ", r);
    r = sd_bus_attach_event(b, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0)
        return fail("TavrixManager: Failed to attach bus to event loop: ", r);
    // A connection that closes ends the loop, and serve() returns.
    sd_bus_set_exit_on_disconnect(b, 1);
    // The gate asks who calls over a connection of its own, made once this
    // one is up and driven by the same loop (without it, over this one).
    if (ownLookupConn) {
        sd_bus* lb = nullptr;
        r = openSystemBus(&lb);
        if (r >= 0)
            r = sd_bus_attach_event(lb, loop, SD_EVENT_PRIORITY_NORMAL);
        if (r < 0) {
            LOG_WARNING << "TavrixManager: no connection of its own for naming callers: " << Log::sysError(-r)
                        << "\n";
            lb = sd_bus_close_unref(lb);
        }
        BusLock lk(*this);
        lookupBus = lb;
        gate->useForLookups(lb);
    }
    // A descriptor closed under the connection leaves the loop nothing to
    // wait for (it drops out of the epoll set without an event): the loop
    // looks at it now and then.
    struct stat st {};
    const int fd = sd_bus_get_fd(b);
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return fail("TavrixManager: the connection has no descriptor: ", fd < 0 ? fd : -errno);
    r = sd_event_add_time_relative(loop, &checkSource, CLOCK_MONOTONIC, checkPeriodUs(), 0, onCheck, this);
    if (r < 0)
        return fail("TavrixManager: Failed to add the connection check: ", r);
    BusLock lk(*this);
    socketDev = st.st_dev;
    socketIno = st.st_ino;
    socketLost = false;
    bus = b;
    return true;
}

void TavrixManager::Run()
{
    while (!isStopRequested()) {
        if (!initDBusConn()) {
            retrying.log(Log::eWarning, "TavrixManager: Failed init DBus...retrying..\n");
            sleepFor(scmRetryPause);
            continue;
        }
        connectFailure.clear();
        retrying.clear();
        connected = true;
        if (reconnecting) {
            LOG_INFO << "TavrixManager: connected to the system bus again\n";
            reconnecting = false;
            // Clients that keep the properties learn Ready from the new
            // connection as well.
            if (Ready.load())
                emitReadyChanged();
        }
        serve();
        // The loop is this thread's default loop: release it and the
        // connection here, not from the thread that stops us.
        {
            BusLock lk(*this);
            connected = false;
            // The daemon stops: what waits is answered before the
            // connection closes (its replies are flushed with it).
            if (isStopRequested() && gate && !socketLost)
                gate->refuseAll(SD_BUS_ERROR_FAILED, "the daemon stops");
            if (loop)
                sd_event_exit(loop, 0);
            releaseConn();
        }
        if (isStopRequested())
            break;
        // The bus went (or dropped us): connect again, publish the objects
        // and the name again, and send signals once connected.
        LOG_ERROR << "TavrixManager: the system bus connection was lost; connecting again\n";
        reconnecting = true;
        sleepFor(scmRetryPause);
    }
}

void TavrixManager::serve()
{
    // The connection is used under the bus lock by every thread; this thread
    // holds it while preparing and dispatching, not while waiting. The wait
    // has no time limit: a stop request, a message left in the write queue
    // and a connection another thread's use found closed wake it through
    // wakeFd, the library's own deadlines and the check of the descriptor
    // through the loop's timers.
    while (!isStopRequested()) {
        int r;
        {
            BusLock lk(*this);
            sd_bus* b = bus.load();
            if (!loop || !b || socketLost || sd_bus_is_open(b) <= 0)
                return;
            const int state = sd_event_get_state(loop);
            if (state < 0 || state == SD_EVENT_FINISHED)
                return;
            r = sd_event_prepare(loop);
        }
        if (r == 0)
            r = sd_event_wait(loop, UINT64_MAX);
        if (r > 0) {
            BusLock lk(*this);
            // What the dispatch writes to the log, a caller can make it
            // write at will.
            Log::CallerScope caller;
            r = sd_event_dispatch(loop);
        }
        if (r < 0) {
            LOG_ERROR << "TavrixManager: event loop failed: " << Log::sysError(-r) << "\n";
            return;
        }
    }
}

int TavrixManager::sendDBusMsg(sd_bus_message* m)
{
    int r;
    bool queued = false;
    {
        BusLock lk(*this);
        sd_bus* b = bus.load();
        r = b ? sd_bus_send(b, m, nullptr) : -ENOTCONN;
        sd_bus_message_unref(m);
        queued = b && loopNeeded(b);
    }
    // A message that did not fit the socket waits in the write queue, or
    // the write found the connection closed: the loop, which may be waiting
    // for input only, must see it. A message that went out needs no wake-up
    // (it would cost the sending thread a switch to the bus thread on every
    // signal).
    if (queued)
        wakeLoop();
    return r;
}

bool TavrixManager::loopNeeded(sd_bus* b)
{
    if (sd_bus_is_open(b) <= 0)
        return true;
    const int events = sd_bus_get_events(b);
    return events > 0 && (events & POLLOUT) != 0;
}

int TavrixManager::createDBusSignalMsg(sd_bus_message** m, const std::string& member, const std::string& section)
{
    BusLock lk(*this);
    sd_bus* b = bus.load();
    if (!b)
        return -ENOTCONN;
    return sd_bus_message_new_signal(b, m, objectPath(section).c_str(), interfaceName(section).c_str(),
                                     member.c_str());
}

void TavrixManager::addEventList(std::list<CHwObj>* list, CHwObjTypE type)
{
    std::unique_ptr<std::list<CHwObj>> owned(list);
    if (!connected)
        return;
    const int t = static_cast<int>(type);
    if (t < 0 || t > 3) {
        LOG_ERROR << "TavrixManager: unknown signal type detected\n";
        return;
    }
    // Build and send under the lock, so that signals leave in the order raised.
    BusLock lk(*this);
    sd_bus_message* m = nullptr;
    int r = createDBusSignalMsg(&m, signalName(type));
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(qy)");
    if (owned) {
        for (const CHwObj& o : *owned) {
            if (r < 0)
                break;
            r = sd_bus_message_append(m, "(qy)", o.id, o.state);
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r < 0) {
        sd_bus_message_unref(m);
        return;
    }
    sendDBusMsg(m);
}

void TavrixManager::addEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type)
{
    if (!connected)
        return;
    const int t = static_cast<int>(type);
    if (t < 4 || t > 6) {
        LOG_ERROR << "TavrixManager: unknown signal type detected\n";
        return;
    }
    BusLock lk(*this);
    sd_bus_message* m = nullptr;
    int r = createDBusSignalMsg(&m, signalName(type));
    if (r < 0) {
        LOG_ERROR << "TavrixManager::addEvent: failed to\n";
        return;
    }
    r = event ? sd_bus_message_append(m, "yb", event->first, event->second ? 1 : 0) : -EINVAL;
    if (r < 0) {
        sd_bus_message_unref(m);
        return;
    }
    sendDBusMsg(m);
}

void TavrixManager::addSysEvent(SysEventE event)
{
    switch (event) {
    case SysEventE::eStartupFinished: {
        const bool changed = !Ready.exchange(true);
        if (!connected)
            return;
        BusLock lk(*this);
        if (changed)
            emitReadyChanged();
        sd_bus_message* m = nullptr;
        if (createDBusSignalMsg(&m, "StartupFinished") >= 0)
            sendDBusMsg(m);
        return;
    }
    case SysEventE::eTouchCalOk:
    case SysEventE::eTouchCalFailed: {
        if (!connected)
            return;
        BusLock lk(*this);
        sd_bus_message* m = nullptr;
        if (createDBusSignalMsg(&m, "TouchCalibration") < 0)
            return;
        int r = sd_bus_message_append(m, "b", event == SysEventE::eTouchCalOk ? 1 : 0);
        if (r < 0) {
            sd_bus_message_unref(m);
            LOG_ERROR << "TavrixManager: Failed to append touch state to message: " << Log::sysError(-r) << "\n";
            return;
        }
        sendDBusMsg(m);
        return;
    }
    }
    LOG_ERROR << "TavrixManager: unknown signal type detected\n";
}

// Clients that keep the properties learn that Ready turned true.
void TavrixManager::emitReadyChanged() { emitPropertiesChanged(std::string(), {"Ready"}); }

void TavrixManager::emitPropertiesChanged(const std::string& section, const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    BusLock lk(*this);
    sd_bus* b = bus.load();
    if (!b)
        return;
    const std::string path = objectPath(section);
    const std::string iface = interfaceName(section);
    std::vector<char*> strv;
    for (const std::string& n : names)
        strv.push_back(const_cast<char*>(n.c_str()));
    strv.push_back(nullptr);
    // The library reads the values through the properties' getters.
    const int r = sd_bus_emit_properties_changed_strv(b, path.c_str(), iface.c_str(), strv.data());
    if (r < 0)
        LOG_ERROR << "TavrixManager: Failed to send the change of " << names.front() << " of " << iface << ": "
                  << Log::sysError(-r) << "\n";
    if (loopNeeded(b))
        wakeLoop();
}

std::string TavrixManager::objectPath(const std::string& section)
{
    return section.empty() ? scmObjPath : scmObjPath + "/" + section;
}

std::string TavrixManager::interfaceName(const std::string& section)
{
    return section.empty() ? scmInterface : scmInterface + "." + section;
}

void TavrixManager::answerLater(sd_bus_message* call, const std::function<int(sd_bus_message*, sd_bus_error*)>& answer)
{
    bool queued = false;
    {
        BusLock lk(*this);
        sd_bus* b = bus.load();
        if (!b || sd_bus_message_get_bus(call) != b) {
            LOG_WARNING << "TavrixManager: a reply to " << (sd_bus_message_get_member(call) ?: "?")
                        << " was not sent: its connection is gone\n";
            return;
        }
        sd_bus_error err = SD_BUS_ERROR_NULL;
        const int r = BusCall::guarded("TavrixManager: reply", &err, [&] { return answer(call, &err); });
        if (sd_bus_error_is_set(&err))
            sd_bus_reply_method_error(call, &err);
        else if (r < 0)
            sd_bus_reply_method_errno(call, r, nullptr);
        sd_bus_error_free(&err);
        queued = loopNeeded(b);
    }
    if (queued)
        wakeLoop();
}

size_t TavrixManager::heldCalls()
{
    BusLock lk(*this);
    return gate ? gate->heldCalls() : 0;
}

size_t TavrixManager::waitingSenders()
{
    BusLock lk(*this);
    return gate ? gate->waitingSenders() : 0;
}

sd_bus_message* TavrixManager::keepCall(sd_bus_message* call)
{
    BusLock lk(*this);
    if (gate)
        gate->deferred(call);
    return sd_bus_message_ref(call);
}

void TavrixManager::releaseCall(sd_bus_message* call)
{
    if (!call)
        return;
    bool handedBack = false;
    {
        BusLock lk(*this);
        handedBack = gate && gate->answered(call);
        sd_bus_message_unref(call);
    }
    // The sender's next call waits in the connection's queue: the loop,
    // which may be waiting for input only, must see it.
    if (handedBack)
        wakeLoop();
}

void TavrixManager::signalDBusBoolEvent(const std::string& member, const std::string& section, bool value)
{
    if (!connected)
        return;
    BusLock lk(*this);
    sd_bus_message* m = nullptr;
    int r = createDBusSignalMsg(&m, member, section);
    if (r < 0) {
        LOG_ERROR << "TavrixManager: Failed to create " << member << " message: " << Log::sysError(-r) << "\n";
        return;
    }
    r = sd_bus_message_append(m, "b", value ? 1 : 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        LOG_ERROR << "TavrixManager: Failed to append " << member << " state to message: " << Log::sysError(-r) << "\n";
        return;
    }
    sendDBusMsg(m);
}
