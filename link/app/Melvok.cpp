/*
 * Runs the link daemon from signal set-up to shutdown. init makes the data link and the bus
 * service and must come before run, which waits for the system daemon, exchanges start-up values
 * with it and then loops: a frame that was read goes to parse, a failed read rebuilds the link.
 * The reply overloads all end in the one taking a byte vector. A process-wide run flag links the
 * waits and the loop, which end once they see it cleared.
 */
#include "app/Melvok.h"

#include "app/MelvokException.h"
#include "dbus/SDBusClients.h"
#include "dbus/TavrixClientIf.h"
#include "frame/SDataLink.h"
#include "serial/Pause.h"
#include "serial/SManager.h"
#include "service/SDBusManager.h"
#include "state/MelvokCfg.h"

#include <systemd/sd-bus.h>

#include <signal.h>

#include <algorithm>
#include <iostream>

namespace {

std::atomic<bool> smRunFlag{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the run flag is written by signal handlers");

// Only stores the flag, because a signal handler can interrupt code at almost any point; the waits
// and the loop notice the stop by checking it.
extern "C" void onStopSignal(int) { smRunFlag.store(false); }

constexpr long scmReadyStepMs = 100;
constexpr std::chrono::seconds scmRestartPause{1};

// Configuration variables of the link daemon, registered with the daemon at
// start-up in this order.
const char* const scmCfgVars[] = {"VisuURL",        "UpdateMode",             "UpdatePath",  "UpdateTrigger",
                                  "BootLogoMD5Sum", "AnimatedBootLogoMD5Sum", "ZrIPAddress", "VisuMode"};

} // namespace

Melvok::Melvok()
{
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
}

Melvok::~Melvok()
{
    // Both flags change before the join, since joining first could wait for a thread that has not
    // been told to stop.
    stopping = true;
    keepBrisan = false;
    if (brisanThread.joinable())
        brisanThread.join();
}

bool Melvok::isRunFlagSet() { return smRunFlag.load(); }
void Melvok::clearRunFlag() { smRunFlag.store(false); }

bool Melvok::pauseWhileRunning(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (isRunFlagSet()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Capping each pause at 100 ms bounds how late a stop is noticed: with 250 ms left, the
        // pauses are about 100, 100 and 50 ms.
        pauseMs(std::min<long>(left.count(), scmReadyStepMs));
    }
    return isRunFlagSet();
}

void Melvok::init()
{
    auto clients = SDBusClients::clients();
    init(clients->getTavrix(), clients->getApp());
}

void Melvok::init(std::shared_ptr<TavrixClientIf> daemon, std::shared_ptr<SDBusApp> idleScreen)
{
    dataLink = std::make_unique<SDataLink>();
    dbusMgr = std::make_unique<SDBusManager>();
    netSettings = std::make_unique<std::map<std::string, NetConf>>();
    app = std::move(idleScreen);
    tavrix = std::move(daemon);
    // Made before the bus service's thread reads it.
    MelvokCfg::cfg();
}

bool Melvok::initLink()
{
    auto mgr = SManager::mgr();
    mgr->setBaudrate(baudrate);
    mgr->setSerialDev(serialDev);
    return dataLink->init();
}

void Melvok::setSerialCfg(const std::string& device, uint32_t baud)
{
    serialDev = device;
    baudrate = baud;
}

bool Melvok::waitForTavrix()
{
    while (!tavrix->tavrixReady()) {
        if (!isRunFlagSet())
            return false;
        std::cout << "Waiting for tavrix ready...retrying..\n";
        pauseMs(scmReadyStepMs);
    }
    return isRunFlagSet();
}

void Melvok::readDaemonCfg()
{
    for (const char* name : scmCfgVars)
        tavrix->addCfgVar(name);
    tavrix->setCfgString("VisuMode", "Web");
    lastRotation = tavrix->getParamInt(eScreenRotation);
    hypervisor = tavrix->getCfgBool("IsHypervisorSys");
    if (hypervisor) {
        // The runtime is not asked for the time there.
        timeReceived = true;
        tavrix->addCfgVar("ETHInternal");
    }
    // The stored status must be read before the reset to 0 below; otherwise updateStatus would be
    // 0 and updateAllowed true on every start.
    updateStatus = static_cast<uint8_t>(tavrix->getParamInt(eUpdateSysStatus) & 0xFF);
    updateAllowed = updateStatus == 0;
    tavrix->setParamInt(eUpdateSysStatus, 0);
    tavrix->saveConfig();
}

bool Melvok::run()
{
    auto mgr = SManager::mgr();
    if (!waitForTavrix())
        return true;
    readDaemonCfg();
    dbusMgr->start();
    if (baudrate == 0) {
        serialDev = tavrix->getCfgString("MelvokDev");
        baudrate = static_cast<uint32_t>(tavrix->getCfgInt("MelvokBaud"));
    }
    bool linkUp = initLink();
    // With the flag cleared the loop is skipped, yet the shutdown steps after it still run and
    // linkUp carries the failure to the caller.
    if (!linkUp)
        clearRunFlag();

    std::vector<unsigned char> frame;
    while (isRunFlagSet()) {
        // A read can also fail because a stop came, so the flag is checked again before the link
        // is rebuilt.
        if (dataLink->read(frame, &smRunFlag)) {
            if (!serve(frame))
                break;
        } else if (isRunFlagSet()) {
            restartLink();
        }
    }

    stopping = true;
    dbusMgr->stop();
    mgr.reset();
    return linkUp;
}

bool Melvok::serve(std::vector<unsigned char>& payload)
{
    try {
        // The result of parse is not used: a request that fails without an exception leaves the
        // loop running.
        parse(payload);
    } catch (const MelvokException& e) {
        if (e.getCode() == 0)
            return false;
    }
    return true;
}

void Melvok::restartLink()
{
    while (!SDataLink::restart(dataLink, serialDev, baudrate)) {
        // The runtime's side is not there (again): no tight restart loop.
        if (!pauseWhileRunning(scmRestartPause))
            return;
    }
}

void Melvok::reply(bool error, unsigned char cls) { reply(error, cls, std::vector<unsigned char>()); }

void Melvok::reply(bool error, unsigned char cls, unsigned char value)
{
    reply(error, cls, std::vector<unsigned char>{value});
}

void Melvok::reply(bool error, unsigned char cls, const std::string& text)
{
    std::vector<unsigned char> data(text.begin(), text.end());
    // The text "ok" goes out as 0x6f 0x6b 0x00, and an empty text as a single zero.
    data.push_back(0);
    reply(error, cls, data);
}

void Melvok::reply(bool error, unsigned char cls, const std::vector<unsigned char>& data)
{
    auto* payload = new std::vector<unsigned char>();
    payload->reserve(data.size() + 1);
    // The mask keeps the high bits of cls away from the error bit: 0x12 without an error gives
    // 0x02, class 2 with an error gives 0x82.
    payload->push_back(static_cast<unsigned char>((error ? scmErrorBit : 0) + (cls & scmClassMask)));
    payload->insert(payload->end(), data.begin(), data.end());
    dataLink->reply(payload);
}

void Melvok::startAutoUpdate()
{
    std::cout << "Melvok::startAutoUpdate\n" << std::flush;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::cerr << "Melvok::startAutoUpdate: Failed to open dbus\n" << std::flush;
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", "StartUnit", &error, nullptr, "ss", "tolvane.service",
                       "replace");
    sd_bus_error_free(&error);
    // Sends what is still queued before the connection is closed and its reference dropped.
    sd_bus_flush_close_unref(bus);
}
