// The daemon's service on the system bus: connection, main member table,
// event loop thread and the signals other threads raise.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One key or switch event, sent as "(qy)".
struct CHwObj {
    uint16_t id = 0;
    uint8_t state = 0;
};

// Kind of a hardware event; selects the signal.
enum class CHwObjTypE : int {
    eKey = 0,
    ePushBtn = 1,
    eSelSwitch = 2,
    eKeySwitch = 3,
    eDigitalIn = 4,
    eDigitalOutError = 5,
    eDigitalOutReadBack = 6,
};

enum class SysEventE : int {
    eStartupFinished = 0,
    eTouchCalOk = 1,
    eTouchCalFailed = 2,
};

class ClientHwIf {
public:
    virtual ~ClientHwIf() = default;
    // Takes ownership of the list.
    virtual void addEventList(std::list<CHwObj>* list, CHwObjTypE type) = 0;
    // The caller keeps the pair.
    virtual void addEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type) = 0;
};

class CallerGate;

class SysEventIf {
public:
    virtual ~SysEventIf() = default;
    virtual void addSysEvent(SysEventE event) = 0;
};

class TavrixManager : public ClientHwIf, public SysEventIf, public ThreadBase {
public:
    static const std::string scmBusName;
    static const std::string scmObjPath;
    static const std::string scmInterface;

    // Where the bus is asked who calls: over a connection of the manager's
    // own (the daemon), or over the connection that takes the calls, whose
    // answers come after every call the bus passed on before them (tests
    // that need the calls to wait for their sender's name).
    enum class LookupsE { eOwnConnection, eServiceConnection };

    // busMutex: the connection's lock, owned by the caller and outliving the
    // manager (the bus-server service hands its own); null: one of its own.
    explicit TavrixManager(std::mutex* busMutex = nullptr, LookupsE lookups = LookupsE::eOwnConnection);
    ~TavrixManager() override;

    void addEventList(std::list<CHwObj>* list, CHwObjTypE type) override;
    void addEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type) override;
    void Run() override;
    void addSysEvent(SysEventE event) override;

    void start();
    // Stops the thread (waking its wait at once), joins it and closes the
    // connection: nothing is sent afterwards.
    void stop();

    // The connection (null while not connected). Read without the lock.
    sd_bus* getDBus();
    // The connection's lock. Held by the bus thread while it dispatches, and
    // by any thread that uses the connection. The code of this class takes
    // it so that the thread holding it may take it again (a handler raising
    // a signal); others lock it plainly, only around their own use of the
    // connection, and call none of the signal operations meanwhile.
    std::mutex* getDBusMtx() { return &busMtx; }

    int sendDBusMsg(sd_bus_message* m);
    int createDBusSignalMsg(sd_bus_message** m, const std::string& member, const std::string& section = std::string());
    void signalDBusBoolEvent(const std::string& member, const std::string& section, bool value);
    // Answers, from any thread, a method call whose handler kept a
    // reference to it and returned without a reply: answer runs under the
    // bus lock as a handler body would (it replies, or returns a negative
    // result or sets the error, which then goes out as the reply). Nothing
    // is sent when the call came over a connection that is gone.
    void answerLater(sd_bus_message* call, const std::function<int(sd_bus_message*, sd_bus_error*)>& answer);
    // A reference to a call that its handler answers later (answerLater):
    // until it is let go (releaseCall), the sender's later calls wait, so
    // that they take effect after it and see its result (CallerGate).
    // Under the bus lock (a handler's, on the bus thread).
    sd_bus_message* keepCall(sd_bus_message* call);
    // Lets a call kept by keepCall go under the bus lock, from any thread
    // (the reference counts of the message and of the connection it holds
    // are not atomic, and the bus thread changes them while it
    // dispatches): the sender's next call is dispatched.
    void releaseCall(sd_bus_message* call);
    // PropertiesChanged of the named properties of a section (empty: the
    // main object), with the values their getters give now; nothing while
    // not connected. Any thread.
    void emitPropertiesChanged(const std::string& section, const std::vector<std::string>& names);
    // The object path and interface of a section (empty: the main object).
    static std::string objectPath(const std::string& section);
    static std::string interfaceName(const std::string& section);
    bool initDBusConn();

    bool isConnected() const { return connected; }

    // Calls held now until the bus names their senders, and the senders
    // that hold calls or wait for their lookup (CallerGate); 0 while not
    // connected. Any thread.
    size_t heldCalls();
    size_t waitingSenders();

    static bool isReady() { return Ready.load(); }

private:
    // Takes busMtx unless this thread holds it already.
    class BusLock {
    public:
        explicit BusLock(TavrixManager& m);
        ~BusLock();
        BusLock(const BusLock&) = delete;
        BusLock& operator=(const BusLock&) = delete;

    private:
        TavrixManager& mgr;
        bool nested;
    };

    // Runs the loop on the connection until a stop request, or until the
    // connection is lost (closed, or its descriptor closed under it) or the
    // loop fails.
    void serve();
    void releaseConn();
    void wakeLoop();
    void wakeForStop() override;
    // The loop must run: messages wait in the connection's write queue, or
    // the connection closed (a write found it broken). Under the bus lock.
    static bool loopNeeded(sd_bus* b);
    // The connection's descriptor is still its socket. Under the bus lock.
    bool sameSocket(sd_bus* b) const;
    // The loop's look at the descriptor (every scmCheckPeriod).
    static int onCheck(sd_event_source* source, uint64_t usec, void* userdata);
    static uint64_t checkPeriodUs();
    void emitReadyChanged();

    static std::atomic<bool> Ready;

    // The connection is tried again after this pause while it fails, and
    // after it was lost.
    static constexpr std::chrono::milliseconds scmRetryPause{1000};
    // How often the loop makes sure the connection's descriptor is still
    // its socket.
    static constexpr std::chrono::milliseconds scmCheckPeriod{1000};
    Log::RepeatedLine connectFailure;
    Log::RepeatedLine retrying;
    bool reconnecting = false; // bus thread only

    std::atomic<sd_bus*> bus{nullptr};
    sd_event* loop = nullptr;
    // Learns who calls before a call is dispatched (under the bus lock),
    // asking the bus over a connection of its own (null when it could not
    // be made: the gate asks over the daemon's).
    std::unique_ptr<CallerGate> gate;
    sd_bus* lookupBus = nullptr;
    const bool ownLookupConn;
    sd_event_source* wakeSource = nullptr;
    sd_event_source* checkSource = nullptr;
    // The connection's socket (set under the bus lock when it is published),
    // and whether its descriptor was found closed under it (bus thread).
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    bool socketLost = false;
    std::mutex ownMtx;
    std::mutex& busMtx;
    std::atomic<std::thread::id> busMtxOwner{};
    std::atomic<bool> connected{false};
    int wakeFd = -1;
};
