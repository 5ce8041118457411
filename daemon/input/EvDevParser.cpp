/*
 * Turns libinput events into service requests, key reports and beeps. Run is the thread body: it
 * polls libinput's descriptor together with an eventfd and hands each converted event to
 * handleEvent, whose handlers update the hold, gesture and wake-up state. Long presses and
 * finished gestures only set mServiceRequest; finishPass, at the end of a pass, joins it with the
 * flag given to input plugins and posts a single ServiceRequest event, unless mServiceApp is set.
 * Init has to succeed before Run, which otherwise returns at once. Init reads the key, mouse and
 * time-out settings, while the gesture and buzzer settings are read anew for each run.
 */
#include "input/EvDevParser.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "input/KeyEventThread.h"
#include "services/SBuzzer.h"
#include "services/SClientHwOps.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <grelm/Grelm.h>

#include <fcntl.h>
#include <libinput.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

namespace P = ParamNames;

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr uint32_t kBtnLeft = 272;
constexpr uint32_t kBtnRight = 273;

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }
std::shared_ptr<ServiceCtrl> services() { return SettingsDB::getInstance()->getServiceCtrl(); }

// libinput opens and closes the device nodes through these. Nothing thrown
// leaves them.
int openRestricted(const char* path, int flags, void*) noexcept
{
    const int fd = ::open(path, flags);
    if (fd >= 0)
        return fd;
    // Saved before the logging, which may change errno itself; libinput expects the negated error
    // as the result.
    const int err = errno;
    try {
        LOG_ERROR << "Failed to open " << path << " (" << std::strerror(err) << ")\n";
    } catch (...) {
    }
    return -err;
}

void closeRestricted(int fd, void*) noexcept { ::close(fd); }

// Static, because libinput keeps the pointer to this table for as long as its context lives.
const libinput_interface kInterface = {openRestricted, closeRestricted};

// now - then in nanoseconds.
int64_t elapsedNs(const timespec& then, const timespec& now)
{
    // Example: from 1 s 900000000 ns to 3 s 100000000 ns gives 2000000000 - 800000000 =
    // 1200000000. The nanosecond part may be negative; the sum still comes out right.
    return (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(then.tv_sec)) * kNsPerSec +
           (static_cast<int64_t>(now.tv_nsec) - static_cast<int64_t>(then.tv_nsec));
}

// At least the given whole seconds have passed (a negative count: at once).
bool heldFor(const timespec& then, const timespec& now, int32_t seconds)
{
    // The limit itself counts: for 3 seconds, exactly 3000000000 ns is enough and one nanosecond
    // less is not.
    return elapsedNs(then, now) >= static_cast<int64_t>(seconds) * kNsPerSec;
}

std::string position(const char* what, double x, double y)
{
    std::ostringstream s;
    s << what << "x: " << x << " y: " << y << "\n";
    return s.str();
}

// What the handlers need of a touch key, copied out of the device
// description (whose user list may be replaced at any time).
struct KeyCopy {
    uint64_t pos = 0;
    std::string ch;
    bool hasChar = false;
};

std::vector<KeyCopy> touchKeys()
{
    std::vector<KeyCopy> out;
    auto holder = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
    // Held only while copying, so the handlers later report keys without blocking a writer. The
    // order of the list is kept, because handleKeyboardKeyEvents uses it as an index.
    auto lk = holder->readLock();
    for (const KeyBase* k : holder->activeList())
        out.push_back(KeyCopy{k->keyPos, k->keyChar, k->hasChar});
    return out;
}

} // namespace

EvDevParser::EvDevParser() : mpKeyEventThread(std::make_unique<KeyEventThread>())
{
    // Non-blocking, because Run reads it before its loop, when usually no wake-up is pending, and
    // must not hang there. Without the descriptor the parser still works: pollTimeoutMs then never
    // waits without limit.
    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0)
        LOG_ERROR << "EvDevParser: eventfd failed: " << Log::sysError(errno) << "\n";
}

EvDevParser::~EvDevParser()
{
    // The thread goes first: Run uses the contexts, the synthetic keyboard and the wake-up
    // descriptor that are released below.
    stopThread();
    releaseContexts();
    mpSynthKbd.reset();
    mpKeyEventThread.reset();
    if (mWakeFd >= 0)
        ::close(mWakeFd);
}

void EvDevParser::setClock(Clock clock) { mClock = std::move(clock); }

timespec EvDevParser::now() const
{
    // A clock set through setClock replaces the system's for all hold times. The default is the
    // monotonic clock, so setting the time of day neither shortens nor lengthens a hold.
    if (mClock)
        return mClock();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void EvDevParser::wakeForStop()
{
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        // The eventfd stays readable until Run reads it, so a wake-up written while the thread is
        // busy still ends its next poll. Several writes add up and one read clears them. The
        // result can be ignored: a write refused because the counter is full finds the descriptor
        // readable already.
        ssize_t n = ::write(mWakeFd, &one, sizeof one);
        (void)n;
    }
}

// May be called again: the old contexts are released before new ones are made. After a failure
// both context pointers are null, which Run takes as the sign not to start.
bool EvDevParser::Init()
{
    auto map = cfgMap();
    mHomeBtnSec = map->getAt(P::HomeBtnSec)->getInt();
    mMouseHomeSec = map->getAt(P::MouseHomeSec)->getInt();
    const int32_t timeout = map->getAt(P::EvDevTimeout)->getInt();
    // No time-out (or none set) would make the loop spin: a second instead.
    mTimeoutSec = timeout > 0 ? timeout : scmDefaultTimeoutSec;
    mHomeBtnSupport = map->getAt(P::KvrHomeBtnSupport)->getBool();
    if (mHomeBtnSupport)
        mHomeBtnKey = map->getAt(P::KvrHomeBtn)->getInt();
    mBadTouchKeySupport = map->getAt(P::KvrBadTouchKeySupport)->getBool();
    if (mBadTouchKeySupport) {
        mBadTouchKey = map->getAt(P::KvrBadTouchKey)->getInt();
        mBadTouchKeyPos = map->getAt(P::KvrBadTouchKeyPos)->getInt();
    }
    mTouchKeySupport = map->getAt(P::KvrTouchKeySupport)->getBool();
    mTouchKeyOffset = map->getAt(P::KvrTouchKeyOffset)->getInt();
    mMouseOn = map->getAt(P::EvDevMouseSupport)->getBool();

    releaseContexts();
    mpUdev = udev_new();
    if (!mpUdev) {
        LOG_ERROR << "Failed to initialize udev\n";
        return false;
    }
    // Has to exist before device-added events are handled, since touchCount only updates the entry
    // and does not create it.
    map->emplace(P::MaxTouchPoints, eMaxTouchPoints, new MCfgVar("1"));
    mpLibinput = libinput_udev_create_context(&kInterface, nullptr, mpUdev);
    if (!mpLibinput) {
        releaseContexts();
        LOG_ERROR << "Failed to initialize context from udev\n";
        return false;
    }
    // Assigning the seat opens its devices through openRestricted and queues a device-added event
    // for each; Run takes them in its first passes.
    if (libinput_udev_assign_seat(mpLibinput, "seat0") != 0) {
        LOG_ERROR << "Failed to set seat\n";
        releaseContexts();
        return false;
    }
    return true;
}

void EvDevParser::releaseContexts()
{
    // libinput goes before the udev context it was built on. The pointers are cleared, so repeated
    // calls from Init, its failure paths and the destructor do no harm.
    if (mpLibinput) {
        libinput_unref(mpLibinput);
        mpLibinput = nullptr;
    }
    if (mpUdev) {
        udev_unref(mpUdev);
        mpUdev = nullptr;
    }
}

void EvDevParser::readGestureGeometry()
{
    auto map = cfgMap();
    const int area = map->getAt(P::GestureAreaSize)->getInt();
    mRotation = static_cast<uint8_t>(map->getAt(P::ActualScrRotation)->getInt() & 0xff);
    const int deviation = map->getAt(P::GestureDeviation)->getInt();
    mDeviation = deviation;
    mStartMaxY = deviation;
    mEndMinY = scmMaxTouch - deviation;
    // The start area is a centred strip, its width given in percent: a size of 40 gives 30 to 70.
    // The one deviation value serves three times: as the depth of the start zone, as that of the
    // end zone and as the sideways tolerance.
    mAreaMinX = static_cast<double>(100 - area) * 0.5;
    mAreaMaxX = mAreaMinX + area;
}

bool EvDevParser::runSetup()
{
    auto map = cfgMap();
    // Accessed with atomic operations everywhere, because beginRun gives its address to the
    // plugins.
    __atomic_store_n(&mPluginRequest, false, __ATOMIC_RELEASE);
    mButtonUsage = map->getAt(P::Buttonusage)->getBool();
    mOpenService = map->getAt(P::ActivateOpenService)->getBool();
    if (map->getAt(P::GestureSupport)->getBool() && mOpenService) {
        // A gesture's only result is a service request, so gestures are on only if that request is
        // enabled as well.
        mGestureOn = true;
        readGestureGeometry();
    } else {
        mGestureOn = false;
    }
    if (map->getAt(P::BeeperPath)->getStr() == P::Unused) {
        mBeepOnTouch = false;
        LOG_ERROR << "No beeper device configured!\n";
    } else {
        mBeepOnTouch = map->getAt(P::ActivateBuzzer)->getBool() && map->getAt(P::Buzzersource)->getBool();
    }
    if (auto* buzzer = services()->getBuzzer())
        buzzer->setParams(static_cast<uint32_t>(map->getAt(P::Buzzerfrequency)->getInt()),
                          static_cast<uint64_t>(static_cast<int64_t>(map->getAt(P::Buzzerduration)->getInt())));

    // Presses and gestures left from an earlier run are forgotten; otherwise a key held when the
    // thread stopped could raise a request in the next run.
    mServiceRequest = false;
    mWakeSwallow = false;
    mHomeHeld = false;
    mLeftHeld = false;
    mRightHeld = false;
    resetGesture();
    mRightPressTime = {};
    mLeftPressTime = {};
    mHomePressTime = {};

    // Made at most once and kept over later runs. It stays null when neither setting asks for it,
    // so each use checks the pointer first.
    if (!mpSynthKbd) {
        const bool fake = SettingsDB::getInstance()->getDevConf()->useFakeKbd();
        if (fake || map->getAt(P::ButtonOverride)->getBool()) {
            mpSynthKbd = std::make_unique<Grelm>();
            mpSynthKbd->InitKeys(250, 33);
            LOG_DEBUG << "Grelm Keyboard created!\n";
        }
    }
    return true;
}

void EvDevParser::prepareHomeKey()
{
    if (!mButtonUsage || !mHomeBtnSupport)
        return;
    auto map = cfgMap();
    const bool override = map->getAt(P::ButtonOverride)->getBool();
    const std::string overrideValue = override ? map->getAt(P::ButtonOverrideValue)->getStr() : std::string();
    const auto msec = static_cast<uint64_t>(static_cast<int64_t>(map->getAt(P::EmuKeyMsec)->getInt()));
    TouchKey first;
    {
        auto holder = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
        // A write lock, because the override below changes the shared list and not just a copy.
        auto lk = holder->writeLock();
        auto& list = holder->activeList();
        if (list.empty())
            return;
        // The key name replaces the home key's own in the device
        // description: everything that reads the key afterwards sees it.
        if (override) {
            list.front()->hasChar = true;
            list.front()->keyChar = overrideValue;
        }
        // Copies only the KeyBase part, still under the lock, so that the key thread's Init runs
        // without it.
        static_cast<KeyBase&>(first) = *list.front();
    }
    mpKeyEventThread->Init(&first, msec);
}

void EvDevParser::beginRun()
{
    // Comes before the plugins, which are handed the synthetic keyboard made there, and before the
    // request flag's address is given out, since it clears that flag.
    runSetup();
    auto ctrl = SettingsDB::getInstance()->getPluginCtrl();
    std::unique_ptr<PluginCtrl::PluginList> plugins = ctrl->getPlugins(Plugin::eInputHdl);
    mInputs.clear();
    mPluginFlagOut = false;
    auto* hw = services()->getClientHwOps();
    std::shared_ptr<Durnak> shm = hw ? hw->getShmHdl() : nullptr;
    for (Plugin::TavrixPluginBase* p : *plugins) {
        auto* in = dynamic_cast<Plugin::InputHdlIf*>(p);
        if (!in) {
            LOG_ERROR << "EvDevParser: input plugin " << ctrl->nameOf(*p) << " has the wrong interface\n";
            continue;
        }
        // Listed before it is started, so endRun also stops a plugin whose init returned false;
        // start is called for such a plugin too.
        mInputs.push_back(in);
        callPlugin(("EvDevParser: input plugin " + ctrl->nameOf(*in)).c_str(), "start", [&] {
            in->shmHdl = shm;
            in->synthKbd = mpSynthKbd.get();
            // Only a plugin whose init returns true gets the request flag. Setting the flag does
            // not wake the poll, so mPluginFlagOut makes pollTimeoutMs use a time-out.
            if (in->init()) {
                mPluginFlagOut = true;
                in->setServiceRequest(&mPluginRequest);
            }
            in->start();
        });
    }
    if (!plugins->empty() && mpSynthKbd)
        mpSynthKbd->UseSem();
    prepareHomeKey();
}

void EvDevParser::endRun()
{
    auto ctrl = SettingsDB::getInstance()->getPluginCtrl();
    for (Plugin::InputHdlIf* in : mInputs)
        callPlugin(("EvDevParser: input plugin " + ctrl->nameOf(*in)).c_str(), "stop", [in] { in->stop(); });
    mInputs.clear();
}

void EvDevParser::markRunStarted()
{
    {
        // Changed under the mutex, so that a waiter between its test and its sleep cannot miss the
        // notification. The flag is not reset by later runs.
        std::lock_guard<std::mutex> lk(mStartedMtx);
        mFirstRunStarted = true;
    }
    mStartedCv.notify_all();
}

bool EvDevParser::waitFirstRunStarted(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(mStartedMtx);
    // Gives false if the limit passes first, and true at once when a run has already started.
    return mStartedCv.wait_for(lk, limit, [this] { return mFirstRunStarted; });
}

void EvDevParser::Run()
{
    if (!mpLibinput) {
        // Announced even though nothing runs, so that waitFirstRunStarted does not sit out its
        // whole limit.
        markRunStarted();
        return;
    }
    beginRun();
    markRunStarted();

    // A wake-up left from an earlier stop is dropped; the stop flag is
    // looked at after that, so a stop requested from now on wakes the poll.
    uint64_t drained = 0;
    if (mWakeFd >= 0) {
        ssize_t n = ::read(mWakeFd, &drained, sizeof drained);
        (void)n;
    }
    // libinput's one descriptor stands for all its devices. The second entry is left out of the
    // count when there is no eventfd.
    pollfd fds[2] = {{libinput_get_fd(mpLibinput), POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    const nfds_t nfds = mWakeFd >= 0 ? 2 : 1;
    // A poll that keeps failing is logged once per change and once a
    // minute, and retried after a pause instead of at once.
    Log::RepeatedLine pollFailed;
    while (!isStopRequested()) {
        // Events already queued (the devices found at the start, those left
        // behind a request) are taken at once.
        const bool queued = libinput_next_event_type(mpLibinput) != LIBINPUT_EVENT_NONE;
        const int rc = ::poll(fds, nfds, queued ? 0 : pollTimeoutMs());
        if (rc < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            pollFailed.log(Log::eError, std::string("Tavrix poll() failed: ") + std::strerror(e) + "\n");
            LOG_DEBUG << "Quit: " << (__atomic_load_n(&mPluginRequest, __ATOMIC_ACQUIRE) ? 1 : 0) << "\n";
            // The pass still ends in finishPass after this pause, so holds and plugin requests are
            // served even while the poll fails.
            sleepFor(std::chrono::seconds(1));
        } else {
            pollFailed.clear();
            if (nfds > 1 && (fds[1].revents & POLLIN)) {
                ssize_t n = ::read(mWakeFd, &drained, sizeof drained);
                (void)n;
            }
            // Reads the devices' pending data into libinput's queue; without it libinput_get_event
            // would find nothing new.
            libinput_dispatch(mpLibinput);
            // Events behind one that raised a request wait for the next pass.
            while (!mServiceRequest) {
                libinput_event* event = libinput_get_event(mpLibinput);
                if (!event)
                    break;
                // An exception costs only the event that caused it: the event is still destroyed
                // below and the thread goes on.
                try {
                    handleEvent(InputEvent::from(event));
                } catch (const std::exception& e) {
                    LOG_ERROR << "EvDevParser: event " << static_cast<int>(libinput_event_get_type(event)) << " failed: " << e.what()
                              << "\n";
                }
                libinput_event_destroy(event);
                libinput_dispatch(mpLibinput);
            }
        }
        // The pause follows only a posted request. Input arriving meanwhile is left for the next
        // pass.
        if (finishPass() && !sleepFor(std::chrono::seconds(1)))
            LOG_WARNING << "A signal interrupt occured!\n";
    }

    endRun();
}

// A time-out is needed where something can fall due without an event: a plugin's flag, or a key or
// both mouse buttons being held. A hold can thus be noticed late: with a limit of 3 s and a
// time-out of 2 s, and no other input, the passes come at about 2 s and 4 s, and the request is
// raised at 4 s.
int EvDevParser::pollTimeoutMs() const
{
    // Without the wake-up descriptor only the time-out ends the poll for a stop.
    const bool look = mWakeFd < 0 || mPluginFlagOut || mHomeHeld || (mLeftHeld && mRightHeld);
    if (!look)
        return -1;
    // Avoids overflow in the conversion: 5 s gives 5000, while anything above 2147483 s is cut to
    // INT_MAX.
    return mTimeoutSec > INT_MAX / 1000 ? INT_MAX : mTimeoutSec * 1000;
}

void EvDevParser::checkHolds(const timespec& t)
{
    // Without mButtonUsage there is no short press to tell apart, so the request is raised in the
    // same pass as the press.
    if (mHomeHeld && (!mButtonUsage || heldFor(mHomePressTime, t, mHomeBtnSec))) {
        // One request per press: its release then does nothing more.
        raiseRequest();
        LOG_DEBUG << "Start service menu!\n";
        mHomeHeld = false;
        mHomePressTime = {};
    }
    // The later press decides: with a limit of 5 s, left pressed at 0 s and right at 2 s are due
    // from 7 s on.
    if (mLeftHeld && mRightHeld && heldFor(mLeftPressTime, t, mMouseHomeSec) &&
        heldFor(mRightPressTime, t, mMouseHomeSec)) {
        // Both buttons have to be pressed again for another request.
        raiseRequest();
        mLeftHeld = false;
        mRightHeld = false;
    }
}

// Only notes the request. finishPass posts it, so several causes within one pass give one event.
void EvDevParser::raiseRequest() { mServiceRequest = true; }

void EvDevParser::postRequest()
{
    SettingsDB::getInstance()->getEventHdl()->postEvent(SysCtrlEventE::ServiceRequest);
}

bool EvDevParser::finishPass()
{
    checkHolds(now());
    // Reads and clears in one step, so a request a plugin sets right afterwards is kept for the
    // next pass.
    const bool plugin = __atomic_exchange_n(&mPluginRequest, false, __ATOMIC_ACQ_REL);
    if (!plugin && !mServiceRequest)
        return false;
    mServiceRequest = false;
    // The request has been cleared by now, so it is dropped and not posted later when
    // clearServiceApp is called.
    if (mServiceApp)
        return false;
    postRequest();
    return true;
}

// While this is set, service requests are discarded and touches do not beep.
void EvDevParser::setServiceApp() { mServiceApp = true; }
void EvDevParser::clearServiceApp()
{
    mServiceApp = false;
    LOG_DEBUG << "EvDevParser: service requests are posted\n";
}
// Lasts until the next Init, which reads the setting again; a new run alone does not turn the
// mouse back on.
void EvDevParser::disableMouse() { mMouseOn = false; }

// ---- events -----------------------------------------------------------------------

void EvDevParser::touchCount(const InputEvent& ev)
{
    // A device that cannot tell its number of touches leaves the entry as it is. Among those that
    // can, the last one added wins: 10 and then 2 leaves 2.
    if (!ev.touchCapability || ev.touchCount <= 0)
        return;
    auto map = cfgMap();
    if (map->exists(eMaxTouchPoints))
        map->at(eMaxTouchPoints)->setInt(ev.touchCount);
}

void EvDevParser::handleEvent(const InputEvent& ev)
{
    switch (ev.type) {
    case InputEvent::eNone:
        LOG_ERROR << "libinput event none\n";
        break;
    case InputEvent::eDeviceAdded:
        touchCount(ev);
        LOG_DEBUG << "libinput device added\n";
        break;
    case InputEvent::eDeviceRemoved:
        LOG_DEBUG << "libinput device removed\n";
        break;
    case InputEvent::eKeyboardKey:
        LOG_DEBUG << "libinput keyboard key event\n";
        handleKeyboardKeyEvents(ev);
        break;
    case InputEvent::ePointerButton:
        LOG_DEBUG << "libinput pointer button event\n";
        if (mMouseOn)
            handlePointerButtonEvents(ev);
        break;
    case InputEvent::eTouchDown:
        LOG_DEBUG << "libinput event LIBINPUT_EVENT_TOUCH_DOWN\n";
        handleTouchDownEvents(ev);
        break;
    case InputEvent::eTouchUp:
        LOG_DEBUG << "libinput event LIBINPUT_EVENT_TOUCH_UP\n";
        handleTouchUpEvents(ev);
        break;
    case InputEvent::eTouchMotion:
        LOG_DEBUG << "libinput event LIBINPUT_EVENT_TOUCH_MOTION\n";
        // Motion counts only after a touch down inside the start area, so other finger movement
        // costs no further work.
        if (mGestureStarted)
            handleTouchMotionEvents(ev);
        break;
    case InputEvent::eTouchCancel:
        LOG_DEBUG << "libinput event LIBINPUT_EVENT_TOUCH_CANCEL\n";
        break;
    case InputEvent::eTouchFrame:
        LOG_DEBUG << "libinput event LIBINPUT_EVENT_TOUCH_FRAME\n";
        break;
    default:
        LOG_DEBUG << "libinput event something else: " << ev.type << "\n";
        break;
    }
}

void EvDevParser::handlePointerButtonEvents(const InputEvent& ev)
{
    // Only the state and time are noted; checkHolds compares them at the end of the pass.
    // Releasing either button ends the common hold.
    if (ev.button == kBtnLeft) {
        if (ev.pressed) {
            mLeftPressTime = now();
            mLeftHeld = true;
        } else {
            mLeftHeld = false;
        }
    } else if (ev.button == kBtnRight) {
        if (ev.pressed) {
            mRightPressTime = now();
            mRightHeld = true;
        } else {
            mRightHeld = false;
        }
    }
}

// The order of the checks matters, as the first that applies ends the handling: screen wake-up,
// the daemon's own strokes, home key, bad touch key, then the other touch keys.
void EvDevParser::handleKeyboardKeyEvents(const InputEvent& ev)
{
    const auto code = static_cast<int64_t>(ev.key);
    const bool pressed = ev.pressed;
    auto svc = services();
    Service::SClientHwOps* hw = svc->getClientHwOps();
    Service::SScreenOps* screen = svc->getScreenOps();
    const bool saver = screen && screen->isScrSaverActive();

    // The press that wakes the screen and the release after it go no further.
    if (pressed && saver) {
        screen->emuInputEv();
        LOG_DEBUG << "EvDevParser: emulate input event\n";
        mWakeSwallow = !mWakeSwallow;
        return;
    }
    // Example: a press with the screen saver on sets the flag and goes no further; its release
    // clears the flag here and is dropped as well; with the saver off, the next press is handled
    // normally.
    if (mWakeSwallow) {
        mWakeSwallow = false;
        return;
    }
    if (saver) {
        mWakeSwallow = true;
        return;
    }
    // The daemon's own key strokes come back through libinput.
    if (mpSynthKbd && mpSynthKbd->getDeviceName() == ev.device)
        return;

    const std::vector<KeyCopy> keys = touchKeys();
    // Reports a key in two ways: its position to the hardware clients and, if it has a character,
    // a stroke on the synthetic keyboard. Either is skipped if its receiver is missing.
    auto report = [&](const KeyCopy& k, bool down) {
        if (hw)
            hw->setKey(k.pos, down);
        if (k.hasChar && mpSynthKbd)
            mpSynthKbd->SendGrelmEvent(k.ch, down);
    };

    if (mHomeBtnSupport && code == mHomeBtnKey) {
        if (!mOpenService) {
            // Without the service request the home key is the first touch key.
            if (mButtonUsage && !keys.empty())
                report(keys.front(), pressed);
            return;
        }
        // A press only starts the timing. Whether it was short or long is settled by the release
        // below or by checkHolds, whichever comes first.
        if (pressed) {
            mHomePressTime = now();
            mHomeHeld = true;
            return;
        }
        // A release whose press was not seen (or already acted on) does
        // nothing.
        if (!mHomeHeld)
            return;
        // A long hold is usually caught by checkHolds, which clears mHomeHeld. The request further
        // down is for a release that comes before the next check: with a limit of 3 s and passes
        // at 2 s and 4 s, a release at 3.5 s is long but not yet acted on. The press time has to
        // be used before it is cleared.
        const bool shortPress = mButtonUsage && !heldFor(mHomePressTime, now(), mHomeBtnSec);
        mHomeHeld = false;
        mHomePressTime = {};
        if (shortPress) {
            // A short press arriving while the key thread still runs does not start it a second
            // time.
            if (!keys.empty() && !mpKeyEventThread->isRunning())
                mpKeyEventThread->startThread();
            if (!keys.empty() && keys.front().hasChar && mpSynthKbd)
                mpSynthKbd->SendGrelmEvent(keys.front().ch);
            return;
        }
        raiseRequest();
        LOG_DEBUG << "Start service menu!\n";
        return;
    }
    // Tested before the offset rule below, which could match the same code and report another
    // position.
    if (mBadTouchKeySupport && code == mBadTouchKey) {
        if (hw)
            hw->setKey(static_cast<uint64_t>(mBadTouchKeyPos), pressed);
        return;
    }
    // The comparison is strict and unsigned: with an offset of 100, code 101 is index 1, and code
    // 100 does not match, so index 0 is not reached here. A negative offset turns into a huge
    // number that no key code exceeds.
    if (mTouchKeySupport && static_cast<uint64_t>(code) > static_cast<uint64_t>(mTouchKeyOffset)) {
        LOG_DEBUG << "Select worked! other touch button\n";
        const uint64_t i = static_cast<uint64_t>(code) - static_cast<uint64_t>(mTouchKeyOffset);
        // With four keys and an offset of 100, code 103 is the last valid one and 104 is only
        // logged.
        if (i >= keys.size()) {
            LOG_WARNING << "This key is not in the QXAConfig: " << code << "\n";
            return;
        }
        report(keys[i], pressed);
    }
}

void EvDevParser::calcTouchRotation(double& x, double& y) const
{
    // Both values are copied first, because each result may need the coordinate that the other
    // assignment overwrites. Rotation 1 turns (20, 70) into (70, scmMaxTouch - 20), and rotation 3
    // into (70, 20). Other values than 1 to 3 leave the point unchanged.
    const double ox = x;
    const double oy = y;
    switch (mRotation) {
    case 1:
        x = oy;
        y = scmMaxTouch - ox;
        break;
    case 2:
        x = ox;
        y = scmMaxTouch - oy;
        break;
    case 3:
        x = oy;
        y = ox;
        break;
    default:
        break;
    }
}

void EvDevParser::handleTouchDownEvents(const InputEvent& ev)
{
    // Stands before the gesture checks, so the beep works with gestures off and sounds for further
    // fingers too.
    if (!mServiceApp && mBeepOnTouch) {
        if (auto* buzzer = services()->getBuzzer())
            buzzer->beep();
    }
    if (!mGestureOn)
        return;
    if (ev.slot != 0) {
        // A second finger ends a gesture in progress.
        resetGesture();
        return;
    }
    double x = ev.x;
    double y = ev.y;
    calcTouchRotation(x, y);
    LOG_DEBUG << position("Down ", x, y);
    // Tested on rotated coordinates, so the gesture runs from low to high y whatever the rotation.
    // The edges do not count as inside. mStartX then stays fixed, while mLastY follows the finger.
    if (mAreaMinX < x && x < mAreaMaxX && y < mStartMaxY) {
        mGestureStarted = true;
        mGestureDone = false;
        mStartX = x;
        mLastY = y;
    }
}

void EvDevParser::handleTouchMotionEvents(const InputEvent& ev)
{
    if (ev.slot != 0)
        return;
    double x = ev.x;
    double y = ev.y;
    calcTouchRotation(x, y);
    LOG_DEBUG << position("Motion ", x, y);
    // Sideways beyond the tolerance, upwards or level: ignored, the finger
    // may come back and go on.
    if (std::fabs(x - mStartX) < mDeviation && y - mLastY > 0) {
        // Moves only forward: after y 40, points at 30 and 35 are ignored and 41 counts again.
        mLastY = y;
        // Once set, this holds until the finger is lifted or a second one touches; moving back up
        // does not undo it.
        if (y > mEndMinY)
            mGestureDone = true;
    }
}

void EvDevParser::handleTouchUpEvents(const InputEvent& ev)
{
    // The request waits for the finger to be lifted. Lifting another finger raises nothing but
    // also ends the gesture.
    if (ev.slot == 0 && mGestureDone)
        raiseRequest();
    resetGesture();
}

void EvDevParser::resetGesture()
{
    mGestureStarted = false;
    mGestureDone = false;
    mStartX = 0.0;
    mLastY = 0.0;
}
