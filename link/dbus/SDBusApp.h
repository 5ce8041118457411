// Client of the idle screen's bus service com.kestrova.Snoval on the user
// bus. Each call opens a connection of its own and closes it afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class SDBusApp : public std::enable_shared_from_this<SDBusApp> {
public:
    static constexpr const char* scmService = "com.kestrova.Snoval";
    static constexpr const char* scmPath = "/com/kestrova/Snoval";
    static constexpr const char* scmInterface = "com.kestrova.Snoval";
    // Delayed exits that may wait at the same time; more are dropped (an
    // earlier one ends the idle screen all the same).
    static constexpr int scmMaxPendingExits = 8;

    SDBusApp() = default;
    virtual ~SDBusApp() = default;
    SDBusApp(const SDBusApp&) = delete;
    SDBusApp& operator=(const SDBusApp&) = delete;

    // One call of the idle screen's member, with the argument as "s" when it
    // is not empty. The reply is not examined.
    void appDBusCall(const std::string& member, const std::string& argument);
    void appExit();
    // Ends the idle screen that many seconds from now, on a detached thread,
    // without holding up the caller. The object must be owned by a
    // shared_ptr (the thread keeps it alive).
    void delayedExit(long seconds);
    // Sleeps that long (when above 0), then appExit.
    void delayedExitExec(long seconds);
    // Delayed exits whose thread has not ended yet.
    int exitsPending() const { return pendingExits.load(); }

private:
    std::mutex callMutex;
    std::atomic<int> pendingExits{0};
};
