// Shared helpers of the test binaries: temporary folders, log capture,
// child processes, private buses, dbusmock peers and the mount sandbox.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Log {
class Logger;
}

namespace tvx::test {

// Path of the test data folder (tests/data in the source tree).
std::string dataDir();
// Folder of the built programs (the build tree's root).
std::string buildDir();

std::string readFile(const std::string& path);
// How often what occurs in text.
size_t countOf(const std::string& text, const std::string& what);
// How often a log line (without its line end) was logged, with the ones a
// repeated line folded into "<line> (repeated N times)".
size_t timesLogged(const std::string& log, const std::string& line);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// A moment by which a wait must be over. No wait of this support code
// (waitFor, Process::wait, the bus clients' and the GUI helpers' waits)
// goes beyond the test's own deadline: ctest's time limit for the test
// (TVX_TEST_TIMEOUT, which tvx_add_test sets from its TIMEOUT), counted
// from the start of the test process, less a margin for the test's end.
// Waits that could add up beyond the limit so fail with their own messages
// instead of ctest's time-out, which has none. Without TVX_TEST_TIMEOUT (a
// binary run by hand) a test has no deadline of its own.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // timeout from now, and not after the test's deadline.
    explicit Deadline(std::chrono::milliseconds timeout);
    Clock::time_point at() const { return when; }
    bool passed() const { return Clock::now() >= when; }
    // The time left, 0 once the deadline has passed.
    std::chrono::milliseconds left() const;

private:
    Clock::time_point when;
};

// Waits for cond, checking every few milliseconds, up to the time-out (and
// at most until the test's deadline).
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same up to a deadline, for example one for a chain of waits.
bool waitFor(const std::function<bool()>& cond, const Deadline& deadline);

// A fresh folder removed with its content on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tvx");
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Installs a log on a temporary file as the process-wide log for the
// lifetime of the object.
class LogCapture {
public:
    explicit LogCapture(int threshold = 0);
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string& s) const;
    void clear();

private:
    TempDir dir;
    std::string path;
    Log::Logger* logger = nullptr;
    Log::Logger* previous = nullptr;
};

// A child process with its output in files.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] (searched in PATH) with extra environment variables;
    // standard output and error go to files in a temporary folder.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    pid_t pid() const { return child; }
    bool running();
    bool signal(int sig);
    // Waits for the end; -1 on time-out. Exit status, or 128 + signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends the process (SIGTERM, then SIGKILL) if it still runs, then kills
    // what is left of its process group (it runs in a group of its own).
    void stop();
    std::string out() const;
    std::string err() const;
    // The file that holds the standard output.
    std::string outPath() const;

private:
    pid_t child = -1;
    pid_t group = -1;
    int status = -1;
    std::unique_ptr<TempDir> io;
};

// Two private dbus-daemons: a "system" and a "user" bus, exported through
// DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS while alive. Every
// local user may connect to them (see runAs).
class PrivateBuses {
public:
    // The user bus with dbus-daemon's own limits, or with those a desktop
    // session bus is given (messages and each connection's queues up to
    // 1e9 bytes), as the panel's programs meet it.
    enum class UserBusLimits { Daemon, Session };
    explicit PrivateBuses(UserBusLimits userLimits = UserBusLimits::Daemon);
    ~PrivateBuses();
    const std::string& systemAddress() const { return sysAddr; }
    const std::string& userAddress() const { return userAddr; }
    bool ok() const { return !sysAddr.empty() && !userAddr.empty(); }
    // Kills the user bus's dbus-daemon (SIGKILL) and waits for its end; its
    // clients lose their connections.
    void killUserBus();
    // Stops (SIGSTOP) or continues (SIGCONT) the system bus's dbus-daemon:
    // while it is stopped, what its clients send piles up.
    void pauseSystemBus(bool paused);
    // Kills the system bus's dbus-daemon (SIGKILL) and waits for its end;
    // the path of its socket stays as it is.
    void killSystemBus();
    // Kills the system bus's dbus-daemon (SIGKILL) and starts a new one on
    // the same socket (the addresses carry no bus id). The new bus takes the
    // socket's path in one step (a rename): from then on every client that
    // connects reaches it.
    void restartSystemBus();

private:
    // listen: the address to listen on; empty: a new socket in dir.
    std::string startBus(const std::string& type, pid_t& pid, const std::string& listen = std::string(),
                         const std::string& limits = std::string());
    TempDir dir;
    pid_t sysPid = -1;
    pid_t userPid = -1;
    std::string sysAddr;
    std::string userAddr;
    std::string oldSys, oldUser;
    bool hadSys = false, hadUser = false;
};

// A Unix socket that takes each connection and closes it at once, counting
// them: a peer that is there but never answers, for example a bus that is
// not up. A thread of its own takes the connections while the object lives.
class ClosingSocket {
public:
    // Listens at path (made anew).
    explicit ClosingSocket(const std::string& path);
    ~ClosingSocket();
    ClosingSocket(const ClosingSocket&) = delete;
    ClosingSocket& operator=(const ClosingSocket&) = delete;
    bool ok() const { return listenFd >= 0 && taker.joinable(); }
    // Connections taken so far.
    size_t taken() const { return count.load(); }
    // Puts the socket at target instead of what is there (a rename): a
    // client connects either to what was there or to this socket, never
    // finds the path empty.
    bool moveTo(const std::string& target);

private:
    void take();
    std::string at;
    ino_t node = 0; // of the socket's file
    int listenFd = -1;
    int stopFds[2] = {-1, -1};
    std::atomic<size_t> count{0};
    std::thread taker;
};

// Runs fn in a forked child that has changed its real, effective and saved
// user and group ids to the ones given (no supplementary groups), and
// returns fn's result (0 to 254); -1 when the child could not change its
// identity or did not end normally. The child first closes the sockets it
// inherited (the test's bus connections, a hosted daemon's), keeping its
// pipes and files, and ends with _exit.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn);

// True when the name has an owner on the system (or the user) bus.
bool nameHasOwner(bool systemBus, const std::string& name);

// Callers of another user at full speed against the daemon's file worker:
// `callers` processes of uid and gid at once, each on a connection of its
// own to the system bus, each alternating GetParamInt 22 and UpdateLogoPath
// of a missing folder (a copy that fails at once on the worker, whose reply
// the worker sends while the bus thread dispatches the next calls), a few
// rounds in flight at a time, for `rounds` rounds or until `until`,
// whichever comes first. A caller stops at the first call not answered as
// it should be (the copy answers false or LimitsExceeded).
struct WorkerStress {
    int failed = 0;          // callers that met a wrong answer (or could not run)
    std::string firstFault;  // what the first of them met
    uint64_t rounds = 0;     // rounds done by all callers together
};
WorkerStress workerStress(uid_t uid, gid_t gid, int callers, uint64_t rounds,
                          std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// A python3-dbusmock peer on one of the private buses.
class DbusMock {
public:
    enum class Bus { System, User };
    DbusMock() = default;
    ~DbusMock();

    // Template mocks ("systemd", "logind").
    bool startTemplate(const std::string& name, Bus bus, const std::string& params = "");
    // A template of our own from its file (e.g. connmanTemplate()), which
    // owns busName; params as JSON.
    bool startTemplateFile(const std::string& path, const std::string& busName, Bus bus,
                           const std::string& params = "");
    // A plain mock object: bus name, object path, interface.
    bool startPlain(const std::string& busName, const std::string& path, const std::string& iface, Bus bus);

    // The system manager with the members the daemon uses that the template
    // lacks (RestartUnit, SetEnvironment, ShowStatus as a boolean).
    bool startSystemdManager(Bus bus);

    // The compositor on the user bus (tests/support/dbusmock): the Wayland
    // compositor com.kestrova.Ordane, or the X-server compositor service
    // com.kestrova.zorvel when wayland is false. Ready unless params say
    // {"ready": false}.
    bool startCompositor(bool wayland = true, const std::string& params = "");

    bool addMethod(const std::string& path, const std::string& iface, const std::string& name,
                   const std::string& inSig, const std::string& outSig, const std::string& code);
    bool addPropertyBool(const std::string& path, const std::string& iface, const std::string& name, bool value);
    bool addPropertyString(const std::string& path, const std::string& iface, const std::string& name,
                           const std::string& value);
    // Lines of the mock's call log without their time stamps ("StartUnit "a.service" "replace"").
    std::vector<std::string> calls() const;
    void clearCalls();
    const std::string& busName() const { return name; }
    // Sends a signal to the mock's process (SIGSTOP: a peer that does not
    // answer until SIGCONT).
    bool signal(int sig) { return proc.signal(sig); }

private:
    bool launch(const std::vector<std::string>& args, Bus bus, const std::string& waitName);
    Process proc;
    TempDir dir;
    std::string name;
    Bus which = Bus::System;
};

// The ConnMan stand-in (net.connman), a template file for DbusMock: see
// connman.py beside this file.
std::string connmanTemplate();

// Text for an XML attribute value.
std::string xmlEscape(const std::string& in);

// Writes a copy of the daemon configuration file base to path with the
// variables put first (the first definition of a name wins, so they replace
// those of base).
bool writeDaemonConfig(const std::string& path, const std::string& base,
                       const std::vector<std::pair<std::string, std::string>>& vars);

// Moves the calling process into its own mount namespace with tmpfs over
// each folder (created when missing). Must run before any thread starts.
bool enterMountSandbox(const std::vector<std::string>& dirs, std::string* error = nullptr);

// Registers folders for the sandbox that the shared test main enters
// before running any test.
struct SandboxDirs {
    explicit SandboxDirs(std::initializer_list<const char*> dirs);
};
std::vector<std::string>& sandboxRegistry();

} // namespace tvx::test

#define TVX_TEST_SANDBOX(...) static ::tvx::test::SandboxDirs tvxSandboxDirs_{__VA_ARGS__}
