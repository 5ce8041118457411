// Start and configuration hand-over. The gate waits for the runtime's
// status 4, its address, the time and its apply request; then the start
// sequence configures the network, starts the boot logos on a thread of its
// own and, when allowed and asked, the update unit. Once the boot logos have
// finished (and on each later apply request) the apply makes the daemon show
// the runtime's visualisation and ends the idle screen.
#include "app/Melvok.h"

#include "dbus/SDBusApp.h"
#include "dbus/SDBusBrisan.h"
#include "dbus/TavrixClientIf.h"
#include "service/SDBusManager.h"
#include "state/MelvokCfg.h"

#include <cctype>
#include <iostream>
#include <system_error>

namespace {

void line(std::ostream& os, const std::string& text) { os << text + "\n" << std::flush; }

const char* const scmKeyVisuURL = "VisuURL";
const char* const scmKeyVisuMode = "VisuMode";
const char* const scmKeyUpdateTrigger = "UpdateTrigger";
const char* const scmVisuModeVnc = "VNC";

} // namespace

void Melvok::tryApplyCfg()
{
    if (addrReceived && timeReceived && runtimeReady && applyRequested && !startDone) {
        startSequence();
        return;
    }
    if (logosFinished)
        applyCfg();
}

void Melvok::startSequence()
{
    startDone = true;
    if (!hypervisor)
        tavrix->configureNet();
    launchBrisan();
    dbusMgr->emitShowZrStatus();
    if (updateAllowed && tavrix->getCfgInt(scmKeyUpdateTrigger) == 1)
        startAutoUpdate();
}

void Melvok::launchBrisan()
{
    try {
        brisanThread = std::thread([this] { startBrisan(); });
        return;
    } catch (const std::system_error& e) {
        line(std::cerr, std::string("Melvok: no boot-logo thread (") + e.what() + "), applying without boot logos");
    }
    logosDone();
}

void Melvok::logosDone()
{
    logosFinished = true;
    dbusMgr->sendLogosFinished();
    applyCfg();
}

void Melvok::startBrisan()
{
    try {
        auto brisan = std::make_unique<SDBusBrisan>();
        dbusMgr->emitShowLogos();
        line(std::cout, "Melvok::startBrisan");
        brisan->run(&keepBrisan);
        // The program is ending: nothing is handed over any more.
        if (!keepBrisan)
            return;
        line(std::cout, "Melvok::startBrisan: finished");
        logosDone();
    } catch (const std::exception& e) {
        line(std::cerr, std::string("Melvok::startBrisan: ") + e.what());
    } catch (...) {
        line(std::cerr, "Melvok::startBrisan: unknown exception");
    }
}

void Melvok::applyCfg()
{
    // The boot-logo thread's first apply and an apply request of the runtime
    // may come at the same time: one after the other.
    std::lock_guard<std::mutex> lock(applyMutex);
    // The panel is going down (or the program ends): nothing more is handed
    // over. Looked at only here, so an apply that has begun finishes.
    if (stopping || !isRunFlagSet()) {
        line(std::cout, "Melvok::applyCfg: stopping, configuration not applied");
        return;
    }
    const int32_t rotation = tavrix->getParamInt(eScreenRotation);
    cfgApplied = true;
    tavrix->saveConfig();
    std::string url = tavrix->getCfgString(scmKeyVisuURL);
    lTrim(url);
    if (!url.empty()) {
        doWebUrlMods(url);
        if (tavrix->getCfgString(scmKeyVisuMode) == scmVisuModeVnc) {
            tavrix->setParamInt(eStartmode, scmStartmodeVnc);
            tavrix->setParamString(eSelectedFavoriteVNC, url);
            tavrix->setParamBool(eShowBootlogoVNC, tavrix->getParamBool(eShowBootlogoWeb));
        } else {
            tavrix->setParamInt(eStartmode, scmStartmodeWeb);
            tavrix->setParamString(eSelectedFavoriteWeb, url);
        }
    } else {
        tavrix->setParamInt(eStartmode, scmStartmodeLink);
    }
    tavrix->loadConfig();
    if (lastRotation % 180 != rotation % 180)
        dbusMgr->emitOrientationChanged();
    lastRotation = rotation;
    if (!url.empty()) {
        app->delayedExit(scmExitDelaySeconds);
        return;
    }
    // Nothing to show: the idle screen stays with a hint.
    auto cfg = MelvokCfg::cfg();
    cfg->setAnimationEnabled(false);
    cfg->setStatusText(scmNoVisuText);
    dbusMgr->emitAnimationCfg();
    dbusMgr->emitStatusTxt();
}

void Melvok::doWebUrlMods(std::string& url)
{
    const std::string address = MelvokCfg::cfg()->getIpAddrZr();
    doWebUrlSubstitution(url, "localhost", address);
    doWebUrlSubstitution(url, "127.0.0.1", address);
}

bool Melvok::doWebUrlSubstitution(std::string& url, const std::string& pattern, const std::string& replacement)
{
    if (pattern.empty())
        return false;
    const size_t p = url.find(pattern);
    if (p == std::string::npos)
        return false;
    const bool atHost = p == 0 || (p == 7 && url.compare(0, 7, "http://") == 0) ||
                        (p == 8 && url.compare(0, 8, "https://") == 0);
    if (!atHost)
        return false;
    // Only the whole host: "localhost.example" or "127.0.0.10" stay.
    const size_t end = p + pattern.size();
    if (end < url.size() && std::string(":/?#").find(url[end]) == std::string::npos)
        return false;
    url.replace(p, pattern.size(), replacement);
    return true;
}

void Melvok::lTrim(std::string& text)
{
    size_t n = 0;
    while (n < text.size() && std::isspace(static_cast<unsigned char>(text[n])))
        ++n;
    text.erase(0, n);
}
