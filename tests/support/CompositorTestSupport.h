// Helpers of the tests that run the compositor: the ordane program with a private
// runtime folder and socket, the test client, the user-bus interface,
// screenshots of the X screen and synthetic X input.
#pragma once

#include "TestSupport.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx::test {

// Environment that keeps Mesa's software GL driver loaded until the leak
// check, so the GUI leak setting can name what it leaves at exit.
std::map<std::string, std::string> glLeakEnv();
// Keeps an already loaded GL driver in this process mapped until exit.
void pinGlDriver();

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A screenshot of the X root window.
class Screenshot {
public:
    bool grab();
    int width() const { return w; }
    int height() const { return h; }
    Rgb at(int x, int y) const;
    // Pixels within a tolerance of the colour.
    long count(const Rgb& c, int tolerance = 24) const;
    bool allBlack() const;

private:
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

bool near(const Rgb& a, const Rgb& b, int tolerance = 24);
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};

// Runs xdotool with the arguments; true on success.
bool xdo(const std::string& args);

// The compositor's interface on the user bus, through sd-bus; records the
// signals of the interface.
class OrdaneBus {
public:
    OrdaneBus();
    ~OrdaneBus();
    bool ok() const { return bus != nullptr; }

    // Empty on success, else the error name.
    std::string call(const char* member, const char* sig = nullptr, uint32_t arg = 0);
    bool getU(const char* prop, uint32_t* value);
    bool getB(const char* prop, bool* value);
    bool setU(const char* prop, uint32_t value);
    bool ready();

    struct Signal {
        std::string member;
        bool value = false;
    };
    void pump();
    std::vector<Signal> received();

    // One request of the interface: a method (with one "u" argument or
    // none), or a property read or written ("u"; ScrSaverState and Ready
    // read as 0 or 1), or all of them read (GetAll).
    struct Request {
        enum class Kind { Method, Get, Set, GetAll };
        Kind kind = Kind::Method;
        std::string member;
        bool hasArg = false;
        uint32_t arg = 0;
        static Request method(const std::string& m) { return {Kind::Method, m, false, 0}; }
        static Request method(const std::string& m, uint32_t a) { return {Kind::Method, m, true, a}; }
        static Request get(const std::string& p) { return {Kind::Get, p, false, 0}; }
        static Request set(const std::string& p, uint32_t v) { return {Kind::Set, p, true, v}; }
        static Request getAll() { return {Kind::GetAll, std::string(), false, 0}; }
    };
    struct Answer {
        bool done = false;
        std::string error; // empty on success
        uint32_t value = 0; // a property read
        std::map<std::string, uint32_t> all; // GetAll's properties, as a read gives each
    };
    // Sends the requests in turn without waiting for any answer, then
    // serves the connection until every one is answered; false when they
    // are not by the deadline. The log gets, in the order they came, each
    // signal of the interface ("IdleNotify true", "OrientationChanged") and
    // each answer ("answer N", N counting the requests given from 0).
    bool sendTogether(const std::vector<Request>& requests, std::vector<Answer>* answers,
                      const Deadline& deadline);
    // The same over several connections: request i over over[i], whose
    // log gets the signals it receives and the answers of its requests (N
    // counting all the requests given). Before the connection changes the
    // bus has passed on what was sent so far, so the compositor receives
    // the requests in the order given.
    static bool sendOver(const std::vector<OrdaneBus*>& over, const std::vector<Request>& requests,
                         std::vector<Answer>* answers, const Deadline& deadline);
    // Runs start() (which starts the compositor) and sends the requests as
    // sendTogether does the moment the bus tells that the interface's name
    // has an owner; false when start() fails or the name does not appear
    // by the deadline.
    bool sendAsNameAppears(const std::function<bool()>& start, const std::vector<Request>& requests,
                           std::vector<Answer>* answers, const Deadline& deadline);
    // The log so far, which is then cleared.
    std::vector<std::string> takeLog();
    // Waits for a signal of that member (and value, for IdleNotify) seen
    // after the index.
    bool waitSignal(const std::string& member, bool value = false, size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    size_t signalCount();

private:
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*);
    static bool readValue(sd_bus_message* m, uint32_t* value);
    // Sends the request, to be answered into `waiting` (a Waiting).
    bool queue(const Request& r, void* waiting, sd_bus_slot** slot);
    // Serves the connection until done() or the deadline (false).
    bool serveUntil(const std::function<bool()>& done, const Deadline& deadline);
    sd_bus* bus = nullptr;
    std::vector<Signal> seen;
    std::vector<std::string> log;
};

// ordane with its own runtime folder and socket name.
class OrdaneRunner {
public:
    OrdaneRunner();
    bool start(const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& args = {});
    Process& process() { return proc; }
    const std::string& runtimeDir() const { return runtime.path(); }
    const std::string& socketName() const { return socket; }
    std::map<std::string, std::string> clientEnv() const;

private:
    TempDir runtime;
    std::string socket;
    Process proc;
};

// The test client on an ordane socket, with its control FIFO.
class TestClient {
public:
    bool start(const OrdaneRunner& ordane, const std::vector<std::string>& args);
    bool send(const std::string& command);
    bool waitLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool hasLine(const std::string& text);
    std::string out() const { return proc.out(); }
    Process& process() { return proc; }

private:
    TempDir dir{"tvxclient"};
    Process proc;
};

} // namespace tvx::test
