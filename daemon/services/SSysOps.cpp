/*
 * Carries out the device's system operations (clock, time zone, network settings, FTD mode, touch
 * calibration, update) and offers them as bus methods. A handler reads its arguments, finds the
 * service through getInstance() and turns the result into a reply. Work that calls other services
 * goes through later() to a worker, and FTD changes that may wait for the user file go to the file
 * service's worker; the other handlers answer directly. The device name and the clock are shared
 * under mtx, FTD changes are serialised by ftdMtx. lateInit has to run before getIPAddr can match
 * a device and before sysUpdate can use a plug-in.
 */
#include "services/SSysOps.h"

#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "services/SCfgOps.h"
#include "services/SFileOps.h"
#include "services/SSysDUnitCtrl.h"
#include "services/ServiceCtrl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Service {

// The three calls return 0 on success, otherwise -1 with the reason in errno. setTime reaches the
// clock through this class only, so setClock can put another one in its place.
int SysClock::now(timespec& t) { return ::clock_gettime(CLOCK_REALTIME, &t); }
int SysClock::set(const timespec& t) { return ::clock_settime(CLOCK_REALTIME, &t); }
int SysClock::slew(const timeval& delta) { return ::adjtime(&delta, nullptr); }

// Atomic because the constructor and destructor write it while other threads may look for the
// service; a caller has to be ready for null.
std::atomic<SSysOps*> SSysOps::smpInstance{nullptr};

namespace {

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }

void post(SysCtrlEventE id, EventData* data = nullptr) { SettingsDB::getInstance()->getEventHdl()->postEvent(id, data); }

// Both public forms of setTime ask this first. A yes ends as eTimeInvalid, so the bus caller sees
// an invalid-arguments error and the clock is not even read.
bool ntpActive()
{
    if (!cfgMap()->getAt(ParamNames::ActivateNtpClient)->getBool())
        return false;
    LOG_WARNING << "SSysOps: setTime: Failed to set time: NTP client active \n";
    return true;
}

} // namespace

SSysOps::SSysOps() : ServiceBase("SysOps"), clock(std::make_shared<SysClock>()) { smpInstance = this; }

SSysOps::~SSysOps()
{
    // The pointer is cleared only while it still names this object: if a newer instance has
    // registered itself meanwhile, it stays registered. The exchange needs a variable to compare
    // with, hence the copy of this.
    SSysOps* self = this;
    smpInstance.compare_exchange_strong(self, nullptr);
}

void SSysOps::lateInit()
{
    {
        // "Unused", the placeholder of a key that is not configured, names
        // no device.
        std::string dev = cfgMap()->getAt(ParamNames::EthDev)->getStr();
        if (dev == ParamNames::Unused)
            dev.clear();
        // The parameter was read before the lock was taken; mtx covers just the assignment that
        // getDevice may run into.
        std::lock_guard<std::mutex> lock(mtx);
        device = dev;
    }
    Plugin::TavrixPluginBase* p = SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eSysCtrl);
    // A null plug-in casts to null, so a missing plug-in and one without this interface end alike:
    // sysCtrl is null and sysUpdate goes by way of the boot counter.
    auto* ctrl = dynamic_cast<Plugin::SysCtrlIf*>(p);
    sysCtrl = ctrl;
    if (!ctrl)
        return;
    callPlugin("SSysOps", "system-control plugin init", [ctrl] { ctrl->init(); });
}

std::string SSysOps::getDevice() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return device;
}

void SSysOps::setClock(std::shared_ptr<SysClock> c)
{
    std::lock_guard<std::mutex> lock(mtx);
    // A null argument brings back the system clock, so getClock has a clock to hand out at any
    // time.
    clock = c ? std::move(c) : std::make_shared<SysClock>();
}

std::shared_ptr<SysClock> SSysOps::getClock() const
{
    std::lock_guard<std::mutex> lock(mtx);
    // The caller gets a share in the clock: one that setClock replaces during a setTime lives on
    // until that setTime is done with it.
    return clock;
}

// ---- network ---------------------------------------------------------------

void SSysOps::getIPAddr(std::string& address)
{
    // address is written only when an IPv4 address is found; on failure or without a match it
    // keeps what the caller put in. An empty device name matches no interface.
    const std::string dev = getDevice();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        LOG_ERROR << "SSysOps: getIPAddr: cannot list the interface addresses: " << Log::sysError(errno) << "\n";
        return;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test has to come
        // before the family is read. An interface has one entry per address: the first IPv4 entry
        // of the device ends the search.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || dev != a->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            address = text;
        break;
    }
    ::freeifaddrs(list);
}

SConnManCtrl::NetResultE SSysOps::configNet(bool byRoot)
{
    SConnManCtrl* net = SettingsDB::getInstance()->getServiceCtrl()->getConnManCtrl();
    if (!net) {
        LOG_ERROR << "SSysOps: configNet: no network service\n";
        return SConnManCtrl::eNetFailed;
    }
    return net->configNet(byRoot);
}

// methodConfigNetIF has the interface and the record checked by SConnManCtrl::checkSettings before
// it queues this call; this method itself passes them on as they are.
SConnManCtrl::NetResultE SSysOps::configNet(const std::string& interface, const NetConf& record, bool byRoot)
{
    SConnManCtrl* net = SettingsDB::getInstance()->getServiceCtrl()->getConnManCtrl();
    if (!net) {
        LOG_ERROR << "SSysOps: configNet: no network service\n";
        return SConnManCtrl::eNetFailed;
    }
    return net->configNet(interface, record, byRoot);
}

// ---- clock and time zone -------------------------------------------------

bool SSysOps::parseTimestamp(const std::string& text, tm& time)
{
    // The order matters: two-digit years come first, because %Y would also take "24-05-06" and
    // make it the year 24. "2024-05-06" fails the %y formats, which read "20" and then want a
    // dash, and goes on to %Y.
    static const struct {
        const char* format;
        bool fullMinute; // seconds become 0; otherwise the time of day stays
    } formats[] = {
        {"%y-%m-%d %H:%M", true}, {"%Y-%m-%d %H:%M", true}, {"%y-%m-%d", false},
        {"%Y-%m-%d", false},      {"%H:%M", true},
    };
    for (const auto& f : formats) {
        // strptime may fill in some fields before it fails, so each try gets a fresh copy. Fields
        // the format does not name stay as the caller set them: with the current time passed in,
        // "14:30" means today and "24-05-06" keeps the present time of day, seconds included.
        tm copy = time;
        const char* end = ::strptime(text.c_str(), f.format, &copy);
        // The whole text has to be used up: "10:20:30" matches %H:%M as far as ":30" and is
        // refused for the rest.
        if (!end || *end != '\0')
            continue;
        if (f.fullMinute)
            copy.tm_sec = 0;
        time = copy;
        return true;
    }
    LOG_DEBUG << "SSysOps: parseTimestamp: " << shownText(text) << " failed\n";
    return false;
}

// The text is trimmed in place, so the caller's string changes. The current local time supplies
// the fields the text leaves out, which is why the clock is read before the text is parsed.
SSysOps::TimeResultE SSysOps::setTime(std::string& text)
{
    if (ntpActive())
        return eTimeInvalid;
    auto clk = getClock();
    timespec now{};
    if (clk->now(now) != 0) {
        LOG_ERROR << "SSysOps: setTime: cannot read the clock: " << Log::sysError(errno) << "\n";
        return eTimeFailed;
    }
    tm time{};
    const time_t nowSecs = now.tv_sec;
    ::localtime_r(&nowSecs, &time);
    lTrim(text);
    rTrim(text);
    if (!parseTimestamp(text, time))
        return eTimeInvalid;
    // mktime rewrites its argument, so the requested fields are kept for the comparison below.
    // "23-02-30" comes back as 2 March 2023: tm_mon is 2 where 1 was asked. tm_isdst is left out
    // of the comparison, as mktime is meant to fill it in.
    const tm asked = time;
    // Daylight saving as it is on the requested date, not as it is today.
    time.tm_isdst = -1;
    // mktime reports failure as -1; dates before 1970 are negative too and are refused with it.
    const time_t seconds = ::mktime(&time);
    if (seconds < 0) {
        LOG_WARNING << "SSysOps: setTime: mktime generated from " << shownText(text) << "  is invalid\n";
        return eTimeInvalid;
    }
    // A date that does not exist (02-30) or a local time that is skipped
    // would be moved by mktime to another one: refused.
    if (time.tm_year != asked.tm_year || time.tm_mon != asked.tm_mon || time.tm_mday != asked.tm_mday ||
        time.tm_hour != asked.tm_hour || time.tm_min != asked.tm_min || time.tm_sec != asked.tm_sec) {
        LOG_WARNING << "SSysOps: setTime: " << shownText(text) << " is no valid local time\n";
        return eTimeInvalid;
    }
    // The clock reading from the start is handed on, so the size of the change is measured from
    // the same moment that supplied the missing fields.
    return setTime(static_cast<long>(seconds), now);
}

SSysOps::TimeResultE SSysOps::setTime(unsigned long seconds)
{
    if (ntpActive())
        return eTimeInvalid;
    // Compared while still unsigned: converted first, a huge number could turn negative as a long.
    if (seconds > static_cast<unsigned long>(scmMaxTime)) {
        LOG_WARNING << "SSysOps: setTime: " << seconds << " > " << scmMaxTime << "\n";
        return eTimeInvalid;
    }
    timespec now{};
    if (getClock()->now(now) != 0) {
        LOG_ERROR << "SSysOps: setTime: cannot read the clock: " << Log::sysError(errno) << "\n";
        return eTimeFailed;
    }
    return setTime(static_cast<long>(seconds), now);
}

// Common end of both public forms: decides between a jump and a gradual correction. now has to be
// a fresh reading of the clock, since the choice rests on the distance to it.
SSysOps::TimeResultE SSysOps::setTime(long seconds, const timespec& now)
{
    // The text form arrives here with no upper limit checked; for the numeric form this repeats
    // its own test.
    if (seconds < 0 || seconds > scmMaxTime) {
        LOG_WARNING << "SSysOps: setTime: " << seconds << " > " << scmMaxTime << "\n";
        return eTimeInvalid;
    }
    auto clk = getClock();
    const long diff = seconds - static_cast<long>(now.tv_sec);
    // Beyond scmMaxSlew in either direction the clock jumps; a difference of exactly scmMaxSlew is
    // still slewed. Only whole seconds count: with the clock at 100.9 and 100 asked for, diff is
    // 0.
    if (diff > scmMaxSlew || diff < -scmMaxSlew) {
        const timespec t{static_cast<time_t>(seconds), 0};
        if (clk->set(t) != 0) {
            LOG_ERROR << "SSysOps: setTime: failed to set the clock to " << seconds << ": " << Log::sysError(errno)
                      << "\n";
            return eTimeFailed;
        }
        return eTimeSet;
    }
    const timeval delta{static_cast<time_t>(diff), 0};
    // adjtime only starts the correction, so eTimeSet means here that it was accepted; the clock
    // gets to the asked time gradually. A new correction replaces what is left of an earlier one.
    if (clk->slew(delta) != 0) {
        LOG_ERROR << "SSysOps: setTime: failed to set" << diff << ", " << 0 << "\n";
        return eTimeFailed;
    }
    return eTimeSet;
}

bool SSysOps::setTimeZone(uint32_t zone, bool daylightSaving, bool byRoot)
{
    auto map = cfgMap();
    try {
        // Both parameters are looked up before either is written: at() throws for a missing one,
        // and then neither has changed and no event is posted.
        CfgObj* tz = map->at(eTimeZone);
        CfgObj* dst = map->at(eActivateDaylightSavingTime);
        // Unsigned: the zone reaches the time-zone tool as an argument, which
        // must never look like an option.
        tz->setStr(std::to_string(zone));
        dst->setBool(daylightSaving);
    } catch (const std::out_of_range&) {
        LOG_ERROR << "SSysOps: setTimeZone: the parameters TimeZone and ActivateDaylightSavingTime are missing\n";
        return false;
    }
    // Posted last, so that whoever handles the event finds both new values in place.
    SettingsDB::getInstance()->getEventHdl()->postEventFor(byRoot, SysCtrlEventE::TimeZoneChanged);
    return true;
}

// ---- modes, calibration, update ---------------------------------------------

void SSysOps::enableFTDMode(bool byRoot)
{
    // Waits while disableFTDMode holds the lock, which it does for the whole re-read of the user
    // file. exchange returns the former state, so only the change from off to on posts an event
    // and a repeated enable posts none.
    std::lock_guard<std::mutex> lk(ftdMtx);
    if (!ftdMode.exchange(true))
        SettingsDB::getInstance()->getEventHdl()->postEventFor(byRoot, SysCtrlEventE::FtdModeOn);
}

bool SSysOps::tryEnableFTDMode(bool byRoot)
{
    // The form for the bus thread: it never waits. False means that the lock is held and nothing
    // was done; methodEnableFTDMode then leaves the enable to a worker, which can wait.
    std::unique_lock<std::mutex> lk(ftdMtx, std::try_to_lock);
    if (!lk.owns_lock())
        return false;
    if (!ftdMode.exchange(true))
        SettingsDB::getInstance()->getEventHdl()->postEventFor(byRoot, SysCtrlEventE::FtdModeOn);
    return true;
}

void SSysOps::disableFTDMode(bool byRoot, uint64_t since)
{
    std::lock_guard<std::mutex> lk(ftdMtx);
    // The mode stays on while the file is read: a caller that finds it on
    // meanwhile comes after this return (its call waits for this one).
    if (!ftdMode.load())
        return;
    auto settings = SettingsDB::getInstance();
    // Without a configuration service the re-read is left out, but the mode still ends and the
    // event still goes out.
    if (SCfgOps* cfg = settings->getServiceCtrl()->getCfgOps())
        cfg->readConfig(since);
    // Cleared after the file has been read and before the event is posted: the handler of
    // Reconfigure then finds the mode off and the settings read again.
    ftdMode = false;
    settings->getEventHdl()->postFileReadEvent(byRoot, SysCtrlEventE::Reconfigure);
}

bool SSysOps::startTouchCal(unsigned int seconds, bool byRoot)
{
    // Each calibration is a process of root's: a place is taken here, held
    // by the request and then by the process until it is reaped.
    RunSlots::Hold hold = calibrations.take(byRoot);
    // An empty hold means that the caller's share of places is used up. No event data exists yet,
    // so there is nothing to release.
    if (!hold)
        return false;
    // The tool's one argument is made here from a number: a caller cannot
    // hand it anything else.
    auto* data = new EventData;
    // 60 gives "-t60" and 300 gives "-t300"; 301 and more fall back to "-t15", not to the limit. 0
    // leaves the text empty, so no time argument is handed over.
    if (seconds != 0)
        data->text = "-t" + std::to_string(seconds > 300 ? 15u : seconds);
    // The place moves into the event data and so stays taken after this method returns; kept in
    // the local variable it would be free again before the calibration had begun.
    data->hold = std::move(hold);
    post(SysCtrlEventE::StartTouchCal, data);
    return true;
}

bool SSysOps::sysUpdate(bool trusted)
{
    if (Plugin::SysCtrlIf* p = sysCtrl.load()) {
        // The flag is set before the reboot is asked for, since nothing after the reboot request
        // can be relied on to run. With a plug-in present, the boot counter below is not touched.
        return callPlugin("SSysOps", "sysUpdate: system-control plugin", [p] {
            p->setUpdateFlag(true);
            p->reboot();
        });
    }
    // The boot counter tells the next start to update: 2, with bit 15 set
    // when the update is not trusted.
    const char* count = trusted ? "2" : "32770";
    // 32770 is 32768 (bit 15) plus 2. The counter has to be written before the reboot: without it
    // the device would restart and not update, so a failed write ends here.
    if (!writeStringProp(scmBootCountFile, count)) {
        LOG_ERROR << "SSysOps: sysUpdate: cannot write " << count << " to " << scmBootCountFile << ", no reboot\n";
        return false;
    }
    SSysDUnitCtrl* units = SettingsDB::getInstance()->getServiceCtrl()->getSysDUnitCtrl();
    if (!units) {
        LOG_ERROR << "SSysOps: sysUpdate: no unit service to reboot with\n";
        return false;
    }
    // A refused reboot gives false, but the counter stays written: the next start, whatever its
    // cause, finds it.
    return units->reboot();
}

// False means that the worker did not take the work and the call is still unanswered; later() then
// answers it through workerFull.
bool SSysOps::runLater(sd_bus_message* call, CallWorker::Work work, bool root)
{
    return peers.start(call, std::move(work), root);
}

// ---- bus handlers (bus thread) ----------------------------------------------

namespace {

// Success is answered here. In the other cases sd_bus_error_set fills in err and returns a
// negative number, and sd-bus sends the error reply when the handler returns that. Invalid
// arguments stand for a refused request, failed for a clock that could not be read or set.
int timeReply(sd_bus_message* m, sd_bus_error* err, SSysOps::TimeResultE r)
{
    switch (r) {
    case SSysOps::eTimeSet:
        return sd_bus_reply_method_return(m, nullptr);
    case SSysOps::eTimeInvalid:
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "Invalid time");
    default:
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "Failed to set the time");
    }
}

// An error reply does not always mean that nothing happened: after eNetPartial, eNetNoService and
// eNetOnlyHostname some settings are in force, and the message says which. Results without a case
// of their own, eNetFailed among them, get the general text.
int netReply(sd_bus_message* m, sd_bus_error* err, SConnManCtrl::NetResultE r)
{
    switch (r) {
    case SConnManCtrl::eNetApplied:
        return sd_bus_reply_method_return(m, nullptr);
    case SConnManCtrl::eNetRefused:
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "invalid network settings, nothing applied");
    case SConnManCtrl::eNetPartial:
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS,
                                "saved network settings that are not valid were left out, the others applied");
    case SConnManCtrl::eNetNoService:
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED,
                                "no network service for the interface yet: only the host name was set, the other "
                                "settings are applied when it appears");
    case SConnManCtrl::eNetWaiting:
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED,
                                "no network service for the interface yet: nothing was applied, the settings are "
                                "applied when it appears");
    case SConnManCtrl::eNetNotKept:
        return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "no network service for the interface yet, and settings of %zu interfaces of the "
                                 "caller's share wait already: the settings are refused, nothing was applied",
                                 SConnManCtrl::scmMaxWaiting);
    case SConnManCtrl::eNetOnlyHostname:
        return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "no network service for the interface yet, and settings of %zu interfaces of the "
                                 "caller's share wait already: only the host name was set, the other settings are "
                                 "refused",
                                 SConnManCtrl::scmMaxWaiting);
    default:
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the network configuration failed");
    }
}

// The reply to a request that the worker cannot take now.
int workerFull(sd_bus_error* err, bool root)
{
    // A worker that has stopped refuses work just as a full one does, so the two are told apart
    // here: retrying helps only in the second case. A missing service counts as stopped.
    const SSysOps* s = SSysOps::getInstance();
    if (!s || s->worker().stopped())
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the daemon stops: nothing was done");
    return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                             "%zu requests of %s that call other services wait or run already: this one is "
                             "refused, nothing was done",
                             SSysOps::scmPeerJobs, root ? "root" : "callers other than root");
}

// Runs work on the worker, which answers the call with the reply that
// answer makes of its result; a refusal is answered here.
template <typename Work, typename Reply>
int later(sd_bus_message* m, sd_bus_error* err, bool root, Work work, Reply answer)
{
    SSysOps* s = SSysOps::getInstance();
    if (!s)
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "no system operations service");
    // Both steps run after the bus handler has returned, so the lambda captures by value; a
    // reference to a local of the handler would dangle. work() yields the result first, and the
    // returned function carries a copy of it to the moment the call is answered.
    const bool taken = s->runLater(
        m,
        [work, answer]() -> CallWorker::Answer {
            const auto result = work();
            return [answer, result](sd_bus_message* call, sd_bus_error* e) { return answer(call, e, result); };
        },
        root);
    // 1 tells sd-bus that the call is dealt with and its reply comes later; after 0 it would go on
    // looking for another handler.
    return taken ? 1 : workerFull(err, root);
}

int updateReply(sd_bus_message* m, sd_bus_error* err, bool done)
{
    // One text covers each way sysUpdate can fail; where the boot counter or the unit service was
    // the cause, the log has the details.
    if (!done)
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the system update could not be arranged");
    return sd_bus_reply_method_return(m, nullptr);
}

// The update (the boot count, then the reboot through the login manager or
// the plug-in) on the worker.
int updateLater(sd_bus_message* m, sd_bus_error* err, bool trusted)
{
    return later(
        m, err, BusCall::callerIsRoot(m),
        [trusted] {
            // The service is looked up again on the worker instead of being captured: it may be
            // gone by the time the job runs, and the update then counts as failed.
            SSysOps* s = SSysOps::getInstance();
            return s && s->sysUpdate(trusted);
        },
        updateReply);
}

// The pointer leads into rec and is good only as long as rec is. Null marks a key that is no text
// setting, which readNetConf skips.
std::string* textField(NetConf& rec, const std::string& key)
{
    if (key == "Mode")
        return &rec.mode;
    if (key == "IpAddress")
        return &rec.ipAddress;
    if (key == "Netmask")
        return &rec.netmask;
    if (key == "Gateway")
        return &rec.gateway;
    if (key == "Hostname")
        return &rec.hostname;
    if (key == "DnsDomain")
        return &rec.dnsDomain;
    if (key == "DnsServer0")
        return &rec.dnsServer0;
    if (key == "DnsServer1")
        return &rec.dnsServer1;
    if (key == "DnsServer2")
        return &rec.dnsServer2;
    return nullptr;
}

// Reads the settings dictionary "a{sv}" into rec; on failure the negative
// errno and why.
int readNetConf(sd_bus_message* m, NetConf& rec, std::string& why)
{
    // Keys that are missing leave their fields as NetConf set them up, and of a repeated key the
    // last value counts. After a failure rec may be half filled, so the caller has to discard it.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r <= 0) {
        why = "Failed to open container SD_BUS_TYPE_ARRAY";
        return r < 0 ? r : -EINVAL;
    }
    // The call gives 0 at the end of the array and a negative number for an entry it cannot open;
    // both end the loop, and the test after it tells them apart.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0 || !key) {
            why = "Failed to read dict name";
            return r < 0 ? r : -EINVAL;
        }
        const std::string k = key;
        if (k == "DnsActivated" || k == "DnsFromDhcp") {
            // sd-bus stores a boolean through a pointer to int, so a bool variable would be too
            // small. A variant that holds another type than the one named makes the read fail.
            int flag = 0;
            if ((r = sd_bus_message_read(m, "v", "b", &flag)) < 0) {
                why = "Failed to read the boolean of " + k;
                return r;
            }
            (k == "DnsActivated" ? rec.dnsActivated : rec.dnsFromDhcp) = flag != 0;
        } else if (std::string* field = textField(rec, k)) {
            const char* text = nullptr;
            // text points into the message and is copied into the record once its length has been
            // checked.
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0 || !text) {
                why = "Failed to read the text of " + k;
                return r < 0 ? r : -EINVAL;
            }
            if (std::strlen(text) > BusCall::scmMaxText) {
                why = k + " is longer than " + std::to_string(BusCall::scmMaxText) + " bytes";
                return -EINVAL;
            }
            *field = text;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            why = "Failed to read dict value";
            return r;
        }
        // Leaving the entry fails while part of it is unread. That is why the value of an unknown
        // key is skipped explicitly above: such keys are then ignored without spoiling the rest.
        if ((r = sd_bus_message_exit_container(m)) < 0) {
            why = "Failed to exit dict container";
            return r;
        }
    }
    if (r < 0) {
        why = "Failed to read dict entry";
        return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) {
        why = "Failed to exit array container";
        return r;
    }
    return 0;
}

} // namespace

int methodSysUpdate(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: SysUpdate", err, [&] { return updateLater(m, err, true); });
}

int methodSysUpdateUntrusted(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: SysUpdateUntrusted", err, [&] { return updateLater(m, err, false); });
}

namespace {
// The kinds of the jobs of the two members on the file service's worker
// (see SFileOps::startCall).
const char kEnableFTDJob[] = "EnableFTDMode";
const char kDisableFTDJob[] = "DisableFTDMode";
} // namespace

// Answered at once; while a return from FTD mode reads the user file, the
// enable comes after it, on the file service's worker (the bus thread does
// not wait for the file).
int methodEnableFTDMode(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: EnableFTDMode", err, [&]() -> int {
        SSysOps* s = SSysOps::getInstance();
        if (!s || s->tryEnableFTDMode(BusCall::callerIsRoot(m)))
            return sd_bus_reply_method_return(m, nullptr);
        // Reached only when the lock was taken, most likely by a running return from FTD mode. The
        // job finds the service anew and waits for the lock there; it has no use for the time of
        // the call, as enabling reads no file.
        return SFileOps::laterPlainCall("SSysOps: EnableFTDMode", kEnableFTDJob, m, err,
                                        [](bool root, uint64_t, std::string&) {
                                            if (SSysOps* self = SSysOps::getInstance())
                                                self->enableFTDMode(root);
                                            return true;
                                        });
    });
}

// Answered once the user file has been read again (on the file service's
// worker), or at once when FTD mode is off (nothing to do). The re-read
// leaves alone what other connections changed after the call came.
int methodDisableFTDMode(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: DisableFTDMode", err, [&]() -> int {
        SSysOps* s = SSysOps::getInstance();
        // Only a shortcut: the mode can change before the job runs, so disableFTDMode tests it
        // again under its lock.
        if (!s || !s->isFTDMode())
            return sd_bus_reply_method_return(m, nullptr);
        return SFileOps::laterPlainCall(
            "SSysOps: DisableFTDMode", kDisableFTDJob, m, err,
            [](bool root, uint64_t since, std::string&) {
                if (SSysOps* self = SSysOps::getInstance())
                    self->disableFTDMode(root, since);
                return true;
            },
            true);
    });
}

int methodSetTime(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: SetTime", err, [&]() -> int {
        const char* text = nullptr;
        int r = sd_bus_message_read(m, "s", &text);
        if (r < 0 || BusCall::tooLong(text, err, r))
            return r;
        SSysOps* s = SSysOps::getInstance();
        if (!s)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "Failed to set the time");
        // setTime trims its argument in place, so it gets a string of its own and not the text
        // inside the message.
        std::string t = text ? text : "";
        return timeReply(m, err, s->setTime(t));
    });
}

int methodSetUnixTime(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: SetUnixTime", err, [&]() -> int {
        uint64_t seconds = 0;
        int r = sd_bus_message_read(m, "t", &seconds);
        if (r < 0)
            return r;
        SSysOps* s = SSysOps::getInstance();
        if (!s)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "Failed to set the time");
        return timeReply(m, err, s->setTime(static_cast<unsigned long>(seconds)));
    });
}

int methodSetTimeZone(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: SetTimeZone", err, [&]() -> int {
        uint32_t zone = 0;
        // An int, because sd-bus writes four bytes for a "b".
        int dst = 0;
        int r = sd_bus_message_read(m, "ub", &zone, &dst);
        if (r < 0)
            return r;
        SSysOps* s = SSysOps::getInstance();
        if (!s || !s->setTimeZone(zone, dst != 0, BusCall::callerIsRoot(m)))
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the time zone cannot be stored");
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int methodCalibrateTouch(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: CalibrateTouch", err, [&]() -> int {
        uint32_t seconds = 0;
        int r = sd_bus_message_read(m, "u", &seconds);
        if (r < 0)
            return r;
        const bool root = BusCall::callerIsRoot(m);
        SSysOps* s = SSysOps::getInstance();
        if (s && !s->startTouchCal(seconds, root)) {
            LOG_WARNING << "SSysOps: CalibrateTouch: " << (root ? "root's" : "other callers'")
                        << " touch calibrations run already, no other is started\n";
            // The number and the name in the text are those of the caller's own share: root and
            // the other callers have separate places, so one group cannot use up those of the
            // other.
            return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                     "%zu touch calibrations of %s run or wait already: none is started",
                                     root ? SSysOps::scmRootCalibrations : SSysOps::scmOtherCalibrations,
                                     root ? "root" : "callers other than root");
        }
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int methodGetIPAddress(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: GetIPAddress", err, [&] {
        // Stays empty when there is no service, no configured device or no IPv4 address: the
        // caller then gets an empty string, not an error.
        std::string address;
        if (SSysOps* s = SSysOps::getInstance())
            s->getIPAddr(address);
        return sd_bus_reply_method_return(m, "s", address.c_str());
    });
}

int methodConfigNet(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: ConfigureNetwork", err, [&]() -> int {
        // Read from the message while the handler runs; the job carries just the resulting flag,
        // which also decides whose share of the worker it uses.
        const bool root = BusCall::callerIsRoot(m);
        return later(
            m, err, root,
            [root] {
                SSysOps* s = SSysOps::getInstance();
                return s ? s->configNet(root) : SConnManCtrl::eNetFailed;
            },
            netReply);
    });
}

int methodConfigNetIF(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SSysOps: ConfigureNetIF", err, [&]() -> int {
        const char* iface = nullptr;
        int r = sd_bus_message_read(m, "s", &iface);
        if (r < 0) {
            LOG_ERROR << "SSysOps::methodConfigNetIF: Failed to read interface name\n";
            return r;
        }
        if (BusCall::tooLong(iface, err, r))
            return r;
        // Callers may repeat a refused request as often as they like: the
        // log line is limited.
        static Log::RepeatedLine refused;
        // Nothing of a dictionary that cannot be read is applied.
        NetConf rec;
        std::string why;
        r = readNetConf(m, rec, why);
        if (r < 0) {
            refused.log(Log::eWarning, "SSysOps::methodConfigNetIF: " + why + ", nothing applied\n");
            return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "%s, nothing applied", why.c_str());
        }
        const std::string interface = iface ? iface : "";
        // Gives the name of the setting that is wrong, or an empty string. Checking here, before
        // later(), means that an invalid request takes no place on the worker.
        const std::string bad = SConnManCtrl::checkSettings(interface, rec);
        if (!bad.empty()) {
            refused.log(Log::eWarning, "SSysOps::methodConfigNetIF: the " + bad + " is not valid, nothing applied\n");
            return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "the %s is not valid, nothing applied",
                                     bad.c_str());
        }
        const bool root = BusCall::callerIsRoot(m);
        // Settings that would have to wait while the caller's share of the
        // waiting settings is full are refused at once: nothing is asked of
        // ConnMan, and the worker stays free.
        SConnManCtrl* net = SettingsDB::getInstance()->getServiceCtrl()->getConnManCtrl();
        if (net && net->waitingShareFull(interface, root))
            return netReply(m, err, SConnManCtrl::eNetNotKept);
        // The state seen by the test above may have changed when the job runs, so configNet can
        // still come back with a result for a full share; netReply has the texts for it.
        return later(
            m, err, root,
            [interface, rec, root] {
                SSysOps* s = SSysOps::getInstance();
                return s ? s->configNet(interface, rec, root) : SConnManCtrl::eNetFailed;
            },
            netReply);
    });
}

namespace {
// The argument signatures have to agree with what the handlers read, "ub" with the uint32_t and
// int of methodSetTimeZone for example: sd-bus compares a call with them before it runs the
// handler. The flag on each method opens it to unprivileged callers. sd-bus keeps a pointer to the
// table, so it has to be static.
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SysUpdate", "", "", methodSysUpdate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SysUpdateUntrusted", "", "", methodSysUpdateUntrusted, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableFTDMode", "", "", methodEnableFTDMode, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableFTDMode", "", "", methodDisableFTDMode, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetTime", "s", "", methodSetTime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetUnixTime", "t", "", methodSetUnixTime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetTimeZone", "ub", "", methodSetTimeZone, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CalibrateTouch", "u", "", methodCalibrateTouch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetIPAddress", "", "s", methodGetIPAddress, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ConfigureNetwork", "", "", methodConfigNet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ConfigureNetIF", "sa{sv}", "", methodConfigNetIF, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
} // namespace

const sd_bus_vtable* SSysOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SSysOps* ServiceCtrl::getSysOps() const { return typed<Service::SSysOps>(Service::eSysOps); }

TVX_REGISTER_SERVICE(Service::SSysOps)
