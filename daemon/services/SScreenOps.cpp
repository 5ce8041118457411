/*
 * Turns brightness requests, idle notifications and configuration values into backlight writes,
 * compositor calls and starts of the display-server unit. Brightness from the bus or the
 * configuration passes through handleSetBrightness, which applies the level, keeps it for the end
 * of the idle period or switches the backlight; device writes end in doSetBrightnessLocked, at the
 * plug-in or the backlight file. Methods ending in Locked expect the caller to hold stateMtx.
 * clientMtx guards just the client pointer, which callers copy and then use without the lock.
 * lateInit must run before compHdlInit, which fails without a client.
 */
#include "services/SScreenOps.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "dbus/CompositorHandler.h"
#include "services/SSysDUnitCtrl.h"
#include "services/ServiceCtrl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace Service {

SScreenOps* SScreenOps::smpInstance = nullptr;

namespace {

constexpr char kReplace[] = "replace";
constexpr auto kReadyPoll = std::chrono::milliseconds(100);

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }

bool cfgBool(const char* name) { return cfgMap()->getAt(name)->getBool(); }

// A value the daemon keeps by id; absent before lateInit.
CfgObj* byId(ParamE id)
{
    // The exists check comes first, so an id that is not registered gives null and callers can
    // skip the value.
    auto map = cfgMap();
    return map->exists(id) ? map->at(id) : nullptr;
}

// Never asks for a stop: with this default, compHdlInit waits for as long as the compositor takes.
// A caller that must be able to end the wait passes its own pause.
bool sleepPause(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
    return true;
}

} // namespace

SScreenOps::SScreenOps() : ServiceBase("ScreenOps") { smpInstance = this; }

SScreenOps::~SScreenOps()
{
    // The client's thread (which reaches this object) ends first.
    stop();
    // A newer instance may have replaced the pointer already; then it stays.
    if (smpInstance == this)
        smpInstance = nullptr;
}

// Hands out a shared copy, so a client taken here stays alive through the caller's call even if
// stop() or lateInit drops the member meanwhile.
std::shared_ptr<CompositorHandler> SScreenOps::compositor()
{
    std::lock_guard<std::mutex> lk(clientMtx);
    return client;
}

void SScreenOps::lateInit()
{
    // The new client is built before the lock is taken and the old one is stopped after it is
    // released, so compositor() callers wait only for the pointer swap. If construction throws,
    // fresh stays null and the service runs on without a compositor.
    std::shared_ptr<CompositorHandler> fresh;
    try {
        fresh = std::make_shared<CompositorHandler>();
    } catch (const std::exception& e) {
        LOG_ERROR << "SScreenOps: no compositor client: " << e.what() << "\n";
    }
    std::shared_ptr<CompositorHandler> old;
    {
        std::lock_guard<std::mutex> lk(clientMtx);
        old = std::move(client);
        client = std::move(fresh);
    }
    if (old)
        old->stop();

    // The cast gives null when there is no plug-in or it lacks this interface; brightness then
    // goes to the backlight file instead.
    auto* plugin = dynamic_cast<Plugin::SysCtrlIf*>(
        SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eSysCtrl));
    sysCtrl = plugin;
    if (plugin)
        callPlugin("SScreenOps", "system-control plugin init", [plugin] { plugin->init(); });

    auto map = cfgMap();
    // The values start as empty strings; the sizes are filled by compHdlInit and the brightness by
    // the first handleSetBrightness.
    map->emplace(ParamNames::ScreenWidth, eScreenWidth, new MCfgVar(""));
    map->emplace(ParamNames::ScreenHeight, eScreenHeight, new MCfgVar(""));
    map->emplace(ParamNames::CurrentDispBrightness, eCurrentDispBrightness, new MCfgVar(""));
}

// ---- display-server unit -------------------------------------------------------

namespace {

// Starts the configured display-server unit, or restarts it.
void switchDisplayServer(bool restart)
{
    auto* units = SettingsDB::getInstance()->getServiceCtrl()->getSysDUnitCtrl();
    const std::string unit = cfgMap()->daemonCfg(ParamNames::DispServerCmd);
    if (!units || unit == ParamNames::Unused) {
        LOG_DEBUG << "SScreenOps: no display-server unit configured\n";
        return;
    }
    if (restart)
        units->restartUnit(unit, kReplace, false);
    else
        units->startUnit(unit, kReplace, false);
}

} // namespace

void SScreenOps::startDisplayServer() { switchDisplayServer(false); }

void SScreenOps::restartDisplayServer() { switchDisplayServer(true); }

// ---- compositor ----------------------------------------------------------------

bool SScreenOps::compHdlInit(const PauseFn& pauseFn)
{
    const PauseFn pause = pauseFn ? pauseFn : PauseFn(sleepPause);
    std::shared_ptr<CompositorHandler> c = compositor();
    if (!c) {
        LOG_ERROR << "SScreenOps: compHdlInit: no compositor client\n";
        return false;
    }
    using clock = std::chrono::steady_clock;
    // init() may leave the client unconnected; the loop below handles that, so its outcome is not
    // checked here.
    c->init();
    auto lastConnect = clock::now();
    Log::RepeatedLine waiting;
    // The size is read with Ready: a read that fails (a compositor busy past
    // the call's time-out, or gone again) is tried once more after the pause
    // instead of storing a size of 0.
    uint32_t width = 0, height = 0;
    // The size is asked for only once ready() holds, and the loop ends only when both succeed in
    // the same pass.
    while (!c->ready() || !c->screenSize(width, height)) {
        waiting.log(Log::eWarning, "Waiting for dbus compositor...retrying..\n");
        // The pause sits between two looks, so a stop request is noticed after one pause at the
        // latest, before any size is stored.
        if (!pause(kReadyPoll)) {
            LOG_INFO << "SScreenOps: compHdlInit: stopped while waiting for the compositor\n";
            return false;
        }
        // A user bus that was not there (or went away) is tried again once
        // a second.
        if (!c->isConnected() && clock::now() - lastConnect >= CompositorHandler::scmReconnectPause) {
            c->init();
            lastConnect = clock::now();
        }
    }
    waiting.clear();

    // Under an X server an odd number of quarter turns exchanges the sides: rotation 1 or 3 stores
    // 1280 x 800 as width 800 and height 1280, while 0 or 2 keeps it. A missing rotation value
    // counts as not turned.
    bool swap = false;
    if (cfgBool(ParamNames::IsXServerSys)) {
        CfgObj* rotation = byId(eActualScrRotation);
        swap = rotation && (rotation->getInt() & 1);
    }
    if (CfgObj* w = byId(eScreenWidth))
        w->setStr(std::to_string(swap ? height : width));
    if (CfgObj* h = byId(eScreenHeight))
        h->setStr(std::to_string(swap ? width : height));

    // Stopped meanwhile (stop() took the client): nothing to start.
    if (compositor() != c)
        return false;
    c->start();
    return true;
}

// Brightness, screensaver and rotation are applied independently: a failure in one does not keep
// the others from being tried, and no result is reported.
void SScreenOps::update()
{
    setBrightness();
    setScrSaverState();
    if (cfgBool(ParamNames::IsWaylandSys))
        setScrRotation();
    // Recomputed by the next updateRotationAngle, not cleared here.
    if (rotationChanged && cfgBool(ParamNames::IsXServerSys))
        restartDisplayServer();
}

bool SScreenOps::stop()
{
    // Moving the pointer out under the lock lets one caller alone get the client; a second stop()
    // finds null and answers false. The client itself is stopped after the lock is released, so
    // compositor() is not blocked meanwhile.
    std::shared_ptr<CompositorHandler> c;
    {
        std::lock_guard<std::mutex> lk(clientMtx);
        c = std::move(client);
    }
    if (!c)
        return false;
    // Callers on other threads that still hold it keep it alive until they
    // return; their calls fail from now on.
    c->stop();
    return true;
}

// ---- brightness ----------------------------------------------------------------

uint8_t SScreenOps::percentToLevel(int percent, int minBrightness, double factor)
{
    // With a minimum of 10 and a factor of 0.5, 75 percent gives 10 + 37.5 = 47.5, which truncates
    // to 47.
    double value = static_cast<double>(minBrightness) + static_cast<double>(percent) * factor;
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it
    // becomes 0 first. Infinite values are handled by the clamp.
    if (std::isnan(value))
        value = 0.0;
    value = std::clamp(value, 0.0, 255.0);
    return static_cast<uint8_t>(static_cast<int>(value));
}

bool SScreenOps::setBrightness(uint8_t percent)
{
    auto map = cfgMap();
    const double factor = map->getAt(ParamNames::BrightnessFactor)->getDouble();
    const int minimum = map->getAt(ParamNames::MinBrightness)->getInt();
    // allowOff is false: a percentage that works out to level 0 dims the device to 0 but does not
    // power the backlight down.
    return handleSetBrightness(percentToLevel(percent, minimum, factor), false);
}

bool SScreenOps::setBrightness()
{
    const int percent = cfgMap()->getAt(ParamNames::Displaybrightness)->getInt();
    // Clamped before the narrowing cast: 300 becomes 100, where the cast alone would wrap it to
    // 44.
    return setBrightness(static_cast<uint8_t>(std::clamp(percent, 0, 100)));
}

bool SScreenOps::setBrightnessRaw(uint8_t level) { return handleSetBrightness(level, true); }

void SScreenOps::setCurrentBrightness(uint8_t level)
{
    if (CfgObj* current = byId(eCurrentDispBrightness))
        current->setInt(level);
}

// The order of the tests decides. Raw level 0 switches off even while idle; any other request
// during idle is only saved; one that finds the backlight off on an active screen powers it up
// again. For example, raw 0 and then 40 on an active screen writes power "4" and brightness 0,
// then power "0" and brightness for level 40.
bool SScreenOps::handleSetBrightness(uint8_t level, bool allowOff)
{
    std::lock_guard<std::mutex> lk(stateMtx);
    // Recorded before anything is applied, so value 142 shows the level last asked for, even when
    // it is only saved or the write fails.
    setCurrentBrightness(level);
    if (level == 0 && allowOff)
        return handleBacklightStateLocked(true);
    if (screenIdle) {
        savedLevel = level;
        levelWhileIdle = true;
        return true;
    }
    if (backlightOff) {
        savedLevel = level;
        // savedLevel is set first because switching on writes that level to the device.
        return handleBacklightStateLocked(false);
    }
    return doSetBrightnessLocked(level);
}

bool SScreenOps::backlightFileLocked(const char* file, std::string& path)
{
    // The warning is logged once and again only after setBacklightPath has been called, so
    // repeated brightness changes do not fill the log.
    if (backlightPath.empty()) {
        // Never relative to the working directory.
        if (!noPathLogged)
            LOG_WARNING << "SScreenOps: the platform has set no backlight folder; backlight not written\n";
        noPathLogged = true;
        return false;
    }
    path = backlightPath + file;
    return true;
}

bool SScreenOps::doSetBrightnessLocked(uint8_t level)
{
    double device = level;
    // Levels count in hundredths of the device's maximum. With a maximum of 255, level 50 becomes
    // 127.5 and is truncated to 127, and level 200 is held at 255. With a maximum of 100 the level
    // is passed on unchanged.
    if (maxBrightness != 100.0) {
        device = std::trunc(maxBrightness / 100.0 * level);
        // A level above 100 must not go beyond the device's maximum.
        device = std::clamp(device, 0.0, maxBrightness);
    }
    const auto value = static_cast<uint64_t>(device);
    // The plug-in takes a byte, so larger device values are held at 255 for it; the file receives
    // the full number.
    if (Plugin::SysCtrlIf* plugin = sysCtrl.load()) {
        return callPlugin("SScreenOps", "system-control plugin setBrightness", [plugin, value] {
            plugin->setBrightness(static_cast<uint8_t>(std::min<uint64_t>(value, 255)));
        });
    }
    std::string path;
    return backlightFileLocked("brightness", path) && writeStringProp(path, std::to_string(value));
}

// Power goes through the bl_power file even when a plug-in sets the brightness.
bool SScreenOps::setBlankingPowerLocked(BlPowerE state)
{
    std::string path;
    return backlightFileLocked("bl_power", path) && writeStringProp(path, state == eBlPowerOff ? "4" : "0");
}

// Switching on while the backlight is already on writes nothing and answers true. On a real
// transition both power and brightness are attempted, and one failure makes the result false.
bool SScreenOps::handleBacklightStateLocked(bool off)
{
    bool ok = true;
    if (off) {
        // The level to restore comes from value 142, which doSetBrightnessLocked leaves alone;
        // writing 0 to the device therefore does not lose it, and a repeated switch-off saves the
        // same level again.
        CfgObj* current = byId(eCurrentDispBrightness);
        savedLevel = current ? current->getInt() : 0;
        ok = setBlankingPowerLocked(eBlPowerOff);
        // The call stands left of the && so that the brightness is written even when the power
        // write failed.
        ok = doSetBrightnessLocked(0) && ok;
    } else if (backlightOff) {
        ok = setBlankingPowerLocked(eBlPowerOn);
        backlightOff = false;
        ok = doSetBrightnessLocked(static_cast<uint8_t>(savedLevel & 0xff)) && ok;
    }
    backlightOff = off;
    return ok;
}

void SScreenOps::setBacklightPath(const std::string& prefix)
{
    // An empty prefix is accepted and turns file writing off again; a relative one leaves the
    // current folder in place.
    if (!prefix.empty() && prefix[0] != '/') {
        LOG_ERROR << "SScreenOps: setBacklightPath: not an absolute path: " << prefix << "\n";
        return;
    }
    std::lock_guard<std::mutex> lk(stateMtx);
    backlightPath = prefix;
    noPathLogged = false;
}

void SScreenOps::setMaxBrightness(uint32_t maximum)
{
    // Nothing is rewritten here; the new maximum counts from the next brightness write.
    std::lock_guard<std::mutex> lk(stateMtx);
    maxBrightness = static_cast<double>(maximum);
}

std::string SScreenOps::getBacklightPath()
{
    std::lock_guard<std::mutex> lk(stateMtx);
    return backlightPath;
}

// ---- idle ------------------------------------------------------------------------

void SScreenOps::updateScreenIdle(bool idle)
{
    // Only with Screensavertype set does idling switch the backlight off; otherwise the state just
    // changes to idle and the light stays on.
    const bool off = idle && cfgBool(ParamNames::Screensavertype);
    std::lock_guard<std::mutex> lk(stateMtx);
    // Remembered because the next call clears backlightOff. If the light was off, that call has
    // already restored savedLevel; if it was on, a level asked for during idle still has to be
    // written. With the light left on, a request for 30 during idle reaches the device only here.
    const bool wasOff = backlightOff;
    handleBacklightStateLocked(off);
    if (!idle && screenIdle && levelWhileIdle && !wasOff)
        doSetBrightnessLocked(static_cast<uint8_t>(savedLevel & 0xff));
    // Cleared only on a real change, so a repeated idle notification keeps the pending level.
    if (idle != screenIdle)
        levelWhileIdle = false;
    screenIdle = idle;
}

void SScreenOps::compositorStarted()
{
    updateScreenIdle(false);
    if (cfgBool(ParamNames::IsWaylandSys))
        setScrRotation();
}

bool SScreenOps::isScrSaverActive()
{
    std::lock_guard<std::mutex> lk(stateMtx);
    return screenIdle;
}

bool SScreenOps::isScreenBlank()
{
    // Decided from idle state and configuration, not from backlightOff: a backlight switched off
    // by raw level 0 on an active screen does not count as blank.
    if (!isScrSaverActive())
        return false;
    return cfgBool(ParamNames::Screensavertype);
}

bool SScreenOps::emuInputEv()
{
    if (!isScrSaverActive())
        return true;
    std::shared_ptr<CompositorHandler> c = compositor();
    return c && c->emuInputEv();
}

// ---- screensaver and rotation ------------------------------------------------------

void SScreenOps::updateRotationAngle(uint8_t quarterTurns)
{
    std::lock_guard<std::mutex> lk(stateMtx);
    // Compared before the new angle is stored. Going from 0 to 1 sets the flag; reporting 1 again
    // clears it, and update() then no longer restarts the display server.
    rotationChanged = quarterTurns != rotationAngle;
    rotationAngle = quarterTurns;
}

uint32_t SScreenOps::screensaverSeconds(int minutes)
{
    // Multiplied in 64 bits, since a large minute count would overflow int. 10 gives 600, negative
    // minutes give 0, and 71582789 gives 4294967340, which is held to 4294967295.
    const int64_t seconds = static_cast<int64_t>(minutes) * 60;
    return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, std::numeric_limits<uint32_t>::max()));
}

bool SScreenOps::setScrSaverState()
{
    std::shared_ptr<CompositorHandler> c = compositor();
    if (!c)
        return false;
    auto map = cfgMap();
    if (!map->getAt(ParamNames::Screensaver)->getBool())
        return c->disableScrSaver();
    if (map->getAt(ParamNames::IsWaylandSys)->getBool()) {
        // The idle time goes out first on the same connection: the
        // compositor has it when the enable call arrives.
        const bool timeout = setScrSaverTimeout();
        // Sent even when the time-out call failed, so the screensaver is still enabled; the result
        // then reports false.
        const bool enable = c->enableScrSaver();
        return timeout && enable;
    }
    // Outside Wayland the idle time travels inside the enable call itself.
    return c->enableScrSaver(screensaverSeconds(map->getAt(ParamNames::Screensaverwaittime)->getInt()), false);
}

bool SScreenOps::setScrSaverTimeout()
{
    return setScrSaverTimeout(screensaverSeconds(cfgMap()->getAt(ParamNames::Screensaverwaittime)->getInt()));
}

bool SScreenOps::setScrSaverTimeout(uint32_t seconds)
{
    std::shared_ptr<CompositorHandler> c = compositor();
    return c && c->setScrSaverTimeout(seconds);
}

bool SScreenOps::setScrRotation()
{
    // Only the low byte of the configured rotation is passed on.
    return setScrRotation(static_cast<uint8_t>(cfgMap()->getAt(ParamNames::ActualScrRotation)->getInt() & 0xff));
}

bool SScreenOps::setScrRotation(uint8_t quarterTurns)
{
    std::shared_ptr<CompositorHandler> c = compositor();
    return c && c->setScrRotation(quarterTurns);
}

// ---- bus handlers (bus thread) ---------------------------------------------------

namespace {

// Brightness levels and percentages end at 100.
constexpr uint32_t kMaxBrightnessArg = 100;

// Shared by both brightness methods. Values above 100 are refused before the cast, so no argument
// can wrap in a byte.
int brightnessMethod(const char* where, sd_bus_message* m, sd_bus_error* err, bool raw)
{
    return BusCall::guarded(where, err, [&]() -> int {
        uint32_t value = 0;
        int r = sd_bus_message_read(m, "u", &value);
        if (r < 0)
            return r;
        if (value > kMaxBrightnessArg)
            return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "brightness %u is above %u", value,
                                     kMaxBrightnessArg);
        SScreenOps* s = SScreenOps::getInstance();
        if (!s)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "no screen service");
        // Zero differs between the two: raw 0 powers the backlight down, while 0 percent sets the
        // level of MinBrightness.
        const bool ok = raw ? s->handleSetBrightness(static_cast<uint8_t>(value), true)
                            : s->setBrightness(static_cast<uint8_t>(value));
        if (!ok)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the backlight could not be set");
        return sd_bus_reply_method_return(m, nullptr);
    });
}

} // namespace

int methodSetBrightness(sd_bus_message* m, void*, sd_bus_error* err)
{
    return brightnessMethod("SScreenOps: SetBrightness", m, err, false);
}

int methodSetBrightnessRaw(sd_bus_message* m, void*, sd_bus_error* err)
{
    return brightnessMethod("SScreenOps: SetBrightnessRaw", m, err, true);
}

int methodeEmuInputEv(sd_bus_message* m, void*, sd_bus_error* err)
{
    return BusCall::guarded("SScreenOps: EmulateInputEvent", err, [&]() -> int {
        // Without a screen service the call still gets an empty success reply.
        SScreenOps* s = SScreenOps::getInstance();
        // Nothing to do while the screen is not idle.
        if (s && !s->emuInputEv())
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the compositor could not be called");
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int propScreenBlank(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return BusCall::guarded("SScreenOps: ScreenBlank", err, [&]() -> int {
        SScreenOps* s = SScreenOps::getInstance();
        // sd-bus reads a "b" argument as an int, hence the cast. Without a screen service the
        // property reads false.
        return sd_bus_message_append(reply, "b", static_cast<int>(s && s->isScreenBlank()));
    });
}

namespace {
// ScreenBlank changes without a change signal: clients read it afresh.
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetBrightness", "u", "", methodSetBrightness, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetBrightnessRaw", "u", "", methodSetBrightnessRaw, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EmulateInputEvent", "", "", methodeEmuInputEv, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("ScreenBlank", "b", propScreenBlank, 0, 0),
    SD_BUS_VTABLE_END,
};
} // namespace

const sd_bus_vtable* SScreenOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SScreenOps* ServiceCtrl::getScreenOps() const { return typed<Service::SScreenOps>(Service::eScreenOps); }

TVX_REGISTER_SERVICE(Service::SScreenOps)
