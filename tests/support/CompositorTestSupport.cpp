/*
 * Drives the compositor tests from outside the compositor. OrdaneRunner starts ordane with a
 * runtime folder and socket name of its own, and TestClient starts clients with the matching
 * environment and steers them through a FIFO. OrdaneBus talks to ordane over the user bus: its
 * handlers run only while the connection is being processed, and they put signals and answers into
 * one log, so that their order can be checked. Screenshot reads the root window back as pixels.
 */
#include "CompositorTestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tvx::test {

namespace {

const char* kDest = "com.kestrova.Ordane";
const char* kPath = "/com/kestrova/Ordane";
const char* kIface = "com.kestrova.Ordane";

// Gives the first path that exists, or an empty string, on which glLeakEnv() preloads nothing.
std::string driPath()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"})
        if (fileExists(p))
            return p;
    return std::string();
}

} // namespace

// A preloaded library stays mapped until the process ends, even when the program closes its own
// handle to it.
std::map<std::string, std::string> glLeakEnv()
{
    const std::string dri = driPath();
    if (dri.empty())
        return {};
    return {{"LD_PRELOAD", dri}};
}

// Works on the driver this process has already loaded, so it has to be called after GL is in use;
// before that no line matches and nothing happens. Only the first matching driver is pinned.
void pinGlDriver()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The path is the last field of a maps line and the fields before it hold no slash, so the
        // first slash starts the path. Anonymous mappings have none.
        auto slash = line.find('/');
        if (slash == std::string::npos || line.find("_dri.so") == std::string::npos)
            continue;
        // RTLD_NOLOAD only finds the library already in memory, and RTLD_NODELETE keeps it mapped
        // after later dlclose calls. The handle is therefore not needed.
        dlopen(line.substr(slash).c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        return;
    }
}

// ---- screenshots ------------------------------------------------------------

bool Screenshot::grab()
{
    TempDir dir("tvxshot");
    const std::string file = dir.file("root.ppm");
    if (std::system(("import -window root -depth 8 ppm:" + file + " 2>/dev/null").c_str()) != 0)
        return false;
    const std::string data = readFile(file);
    // P6 header: magic, width, height, maximum, each after white space
    // (comments do not occur in ImageMagick's output).
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> w >> h >> maxval;
    if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255)
        return false;
    // Exactly one white-space byte separates the maximum from the pixels. Skipping more would
    // swallow pixel bytes that happen to look like white space.
    in.get();
    const size_t offset = static_cast<size_t>(in.tellg());
    // A maximum of 255 means one byte per channel, so a picture of 640 by 480 needs 921600 bytes.
    // A shorter file is refused below, before the range is copied.
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (data.size() < offset + size)
        return false;
    rgb.assign(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + size));
    return true;
}

Rgb Screenshot::at(int x, int y) const
{
    // A point outside the picture gives -1 in each channel, which no pixel has.
    if (x < 0 || y < 0 || x >= w || y >= h)
        return Rgb{-1, -1, -1};
    // Rows follow each other from the top, three bytes per pixel: with a width of 640, the point
    // (2, 1) starts at (640 + 2) * 3 = 1926.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Each channel is compared on its own, and a difference equal to the tolerance still counts as
// near.
bool near(const Rgb& a, const Rgb& b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

long Screenshot::count(const Rgb& c, int tolerance) const
{
    long n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (near(Rgb{rgb[i], rgb[i + 1], rgb[i + 2]}, c, tolerance))
            ++n;
    return n;
}

// An empty picture is not black, so a screenshot that was never taken cannot pass for a dark
// screen.
bool Screenshot::allBlack() const
{
    return !rgb.empty() && count(kBlack, 8) == static_cast<long>(rgb.size() / 3);
}

// The arguments pass through a shell, so the caller has to quote them. Only the exit status is
// kept.
bool xdo(const std::string& args)
{
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- bus --------------------------------------------------------------------

OrdaneBus::OrdaneBus()
{
    if (sd_bus_open_user(&bus) < 0) {
        bus = nullptr;
        return;
    }
    // Matches any signal of the interface, whoever sends it. `this` is handed to the handler, so
    // the object must stay where it is while the connection is open; without a slot the match
    // lasts as long as the connection.
    sd_bus_match_signal(bus, nullptr, nullptr, nullptr, kIface, nullptr, &OrdaneBus::onSignal, this);
}

OrdaneBus::~OrdaneBus()
{
    if (bus)
        sd_bus_flush_close_unref(bus);
}

// Records a signal twice: in `seen`, which waitSignal() searches by index, and in `log`, which
// takeLog() empties. Signals without a single boolean keep the default value.
int OrdaneBus::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<OrdaneBus*>(userdata);
    Signal s;
    s.member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    int b = 0;
    if (sd_bus_message_has_signature(m, "b") && sd_bus_message_read(m, "b", &b) >= 0)
        s.value = b != 0;
    self->seen.push_back(s);
    self->log.push_back(s.member == "IdleNotify" ? s.member + (s.value ? " true" : " false") : s.member);
    // Zero lets further handlers see the message too; a positive value would end its processing
    // here.
    return 0;
}

namespace {

// What onAnswer() needs to file one reply. It points into the caller's answers and the
// connection's log, so these must stay in place until the call's slot is released.
struct Waiting {
    OrdaneBus* bus;
    std::vector<std::string>* log;
    size_t index;
    OrdaneBus::Answer* answer;
};

} // namespace

// A property's value (a variant holding "u" or "b") as a read gives it.
bool OrdaneBus::readValue(sd_bus_message* m, uint32_t* value)
{
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents ||
        sd_bus_message_enter_container(m, 'v', contents) < 0)
        return false;
    bool ok = false;
    if (contents[0] == 'u') {
        ok = sd_bus_message_read(m, "u", value) >= 0;
    } else if (contents[0] == 'b') {
        // sd-bus stores a boolean as an int, so it cannot be read straight into another type.
        int b = 0;
        ok = sd_bus_message_read(m, "b", &b) >= 0;
        *value = b != 0;
    } else {
        // Another type is stepped over and *value left alone, so that the properties after it in a
        // GetAll reply can still be read.
        ok = sd_bus_message_skip(m, contents) >= 0;
    }
    return ok && sd_bus_message_exit_container(m) >= 0;
}

int OrdaneBus::onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* w = static_cast<Waiting*>(userdata);
    // Set before anything is parsed, so an error or an unreadable reply also ends the wait.
    w->answer->done = true;
    w->log->push_back("answer " + std::to_string(w->index));
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        w->answer->error = e->name ? e->name : "error";
        return 0;
    }
    // This is the reply to GetAll. Other replies go to readValue(), which takes the variant of a
    // Get and leaves the value alone for an empty reply.
    if (sd_bus_message_has_signature(m, "a{sv}")) {
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
            return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            // The entry is created before its value is read, so a property of another type than
            // "u" or "b" still appears, with 0.
            if (sd_bus_message_read(m, "s", &name) < 0 || !readValue(m, &w->answer->all[name]))
                return 0;
            // The entry has to be left before the next one can be entered.
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
    readValue(m, &w->answer->value);
    return 0;
}

bool OrdaneBus::serveUntil(const std::function<bool()>& done, const Deadline& deadline)
{
    // sd_bus_process handles at most one message per call, so the condition is tested after each
    // of them and nothing beyond the awaited message is consumed.
    while (!done()) {
        if (deadline.passed())
            return false;
        const int rc = sd_bus_process(bus, nullptr);
        if (rc < 0)
            return false;
        // Waits at most 100 ms (the unit is microseconds), so the deadline is noticed even when
        // nothing arrives.
        if (rc == 0)
            sd_bus_wait(bus, 100 * 1000);
    }
    return true;
}

// Sends without waiting for the reply. A method goes to ordane's own interface, while Get, Set and
// GetAll go to the standard properties interface with ordane's interface name as first argument.
bool OrdaneBus::queue(const Request& r, void* waiting, sd_bus_slot** slot)
{
    sd_bus_message* m = nullptr;
    const bool property = r.kind != Request::Kind::Method;
    const char* member = r.kind == Request::Kind::Get ? "Get"
        : r.kind == Request::Kind::Set                ? "Set"
        : r.kind == Request::Kind::GetAll             ? "GetAll"
                                                      : r.member.c_str();
    int rc = sd_bus_message_new_method_call(bus, &m, kDest, kPath,
                                            property ? "org.freedesktop.DBus.Properties" : kIface, member);
    if (rc >= 0 && r.kind == Request::Kind::GetAll)
        rc = sd_bus_message_append(m, "s", kIface);
    else if (rc >= 0 && property)
        rc = sd_bus_message_append(m, "ss", kIface, r.member.c_str());
    // Set wraps its value in a variant, whatever hasArg says; other requests append a bare number
    // if they have one.
    if (rc >= 0 && r.kind == Request::Kind::Set)
        rc = sd_bus_message_append(m, "v", "u", r.arg);
    else if (rc >= 0 && r.hasArg)
        rc = sd_bus_message_append(m, "u", r.arg);
    if (rc >= 0)
        rc = sd_bus_call_async(bus, slot, m, &OrdaneBus::onAnswer, waiting, 0);
    // A queued call holds its own reference to the message, and unref accepts null if creating it
    // failed.
    sd_bus_message_unref(m);
    return rc >= 0;
}

bool OrdaneBus::sendTogether(const std::vector<Request>& requests, std::vector<Answer>* answers,
                             const Deadline& deadline)
{
    return sendOver(std::vector<OrdaneBus*>(requests.size(), this), requests, answers, deadline);
}

// Sends request i over connection over[i] and waits until all are answered. A size mismatch or an
// unopened connection fails before anything is sent.
bool OrdaneBus::sendOver(const std::vector<OrdaneBus*>& over, const std::vector<Request>& requests,
                         std::vector<Answer>* answers, const Deadline& deadline)
{
    answers->assign(requests.size(), Answer());
    if (over.size() != requests.size() ||
        std::any_of(over.begin(), over.end(), [](const OrdaneBus* b) { return !b || !b->bus; }))
        return false;
    // Sized in full before the loop: pending calls keep the addresses of these elements and of
    // those in `answers`, so neither vector may grow afterwards.
    std::vector<Waiting> waiting(requests.size());
    std::vector<sd_bus_slot*> slots;
    bool ok = true;
    for (size_t i = 0; i < requests.size() && ok; ++i) {
        // What the previous connection sent is routed before this one
        // sends: the bus handles a connection's messages in turn, so once
        // it answers a call of its own, it has passed on those before.
        if (i > 0 && over[i] != over[i - 1])
            ok = sd_bus_call_method(over[i - 1]->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId", nullptr, nullptr, nullptr) >= 0;
        waiting[i] = {over[i], &over[i]->log, i, &(*answers)[i]};
        sd_bus_slot* slot = nullptr;
        ok = ok && over[i]->queue(requests[i], &waiting[i], &slot);
        if (ok)
            slots.push_back(slot);
    }
    std::vector<OrdaneBus*> buses(over);
    // unique drops only neighbours that are equal, hence the sort: connections A, B, A become A,
    // B, and each is processed once per round.
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    const auto answered = [&] {
        return std::all_of(answers->begin(), answers->end(), [](const Answer& a) { return a.done; });
    };
    // sd_bus_wait watches a single connection, so several need a poll over all their descriptors.
    if (buses.size() == 1) {
        ok = ok && buses[0]->serveUntil(answered, deadline);
    } else {
        while (ok && !answered()) {
            if (deadline.passed()) {
                ok = false;
                break;
            }
            bool busy = false;
            std::vector<pollfd> fds;
            for (OrdaneBus* b : buses) {
                const int rc = sd_bus_process(b->bus, nullptr);
                ok = ok && rc >= 0;
                // A connection that did some work may have more messages already in its buffer,
                // which poll would not report. The wait is therefore skipped until a whole round
                // finds nothing to do.
                busy = busy || rc > 0;
                fds.push_back({sd_bus_get_fd(b->bus), short(sd_bus_get_events(b->bus)), 0});
            }
            if (ok && !busy)
                poll(fds.data(), fds.size(), 100);
        }
    }
    // Releasing a slot cancels a call that is still unanswered, so onAnswer() cannot run later
    // with a pointer into `waiting`, which ends with this function.
    for (sd_bus_slot* slot : slots)
        sd_bus_slot_unref(slot);
    return ok;
}

namespace {

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char* name = nullptr;
    const char* before = nullptr;
    const char* now = nullptr;
    // The signal carries the name, its old owner and its new one. An empty new owner means that
    // the name went away, which does not count.
    if (sd_bus_message_read(m, "sss", &name, &before, &now) >= 0 && std::string(name) == kDest && *now)
        *static_cast<bool*>(userdata) = true;
    return 0;
}

} // namespace

// Sends the requests as soon as ordane owns its name, without waiting for it to be ready. The name
// must not be taken beforehand: an owner that stays gives no signal, and the wait would run to the
// deadline.
bool OrdaneBus::sendAsNameAppears(const std::function<bool()>& start, const std::vector<Request>& requests,
                                  std::vector<Answer>* answers, const Deadline& deadline)
{
    if (!bus)
        return false;
    bool appeared = false;
    sd_bus_slot* watch = nullptr;
    // Added before the start (the call waits for the bus's answer).
    if (sd_bus_match_signal(bus, &watch, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", onOwnerChanged, &appeared) < 0)
        return false;
    const bool ok = start() && serveUntil([&] { return appeared; }, deadline);
    // The handler writes to the local `appeared`, so the watch is dropped before the function can
    // return.
    sd_bus_slot_unref(watch);
    return ok && sendTogether(requests, answers, deadline);
}

std::vector<std::string> OrdaneBus::takeLog()
{
    // Takes in what has already arrived, so the next call returns only entries that came later.
    pump();
    std::vector<std::string> out;
    out.swap(log);
    return out;
}

// Returns an empty string on success and otherwise the name of the D-Bus error. A null `sig` sends
// no argument; otherwise it has to describe the one 32-bit number passed.
std::string OrdaneBus::call(const char* member, const char* sig, uint32_t arg)
{
    if (!bus)
        return "no bus";
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sig ? sd_bus_call_method(bus, kDest, kPath, kIface, member, &err, nullptr, sig, arg)
                : sd_bus_call_method(bus, kDest, kPath, kIface, member, &err, nullptr, nullptr);
    // The name is copied here because the error that owns it is freed next.
    std::string out = r < 0 ? (err.name ? err.name : "error") : "";
    sd_bus_error_free(&err);
    return out;
}

bool OrdaneBus::getU(const char* prop, uint32_t* value)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = bus ? sd_bus_get_property_trivial(bus, kDest, kPath, kIface, prop, &err, 'u', value) : -1;
    sd_bus_error_free(&err);
    return r >= 0;
}

bool OrdaneBus::getB(const char* prop, bool* value)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The library writes a whole int for a boolean, more than a bool can hold.
    int b = 0;
    int r = bus ? sd_bus_get_property_trivial(bus, kDest, kPath, kIface, prop, &err, 'b', &b) : -1;
    sd_bus_error_free(&err);
    if (r >= 0)
        *value = b != 0;
    return r >= 0;
}

bool OrdaneBus::setU(const char* prop, uint32_t value)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = bus ? sd_bus_set_property(bus, kDest, kPath, kIface, prop, &err, "u", value) : -1;
    sd_bus_error_free(&err);
    return r >= 0;
}

// Also false while the property cannot be read, so it can be polled before ordane is on the bus.
bool OrdaneBus::ready()
{
    bool r = false;
    return getB("Ready", &r) && r;
}

// Handles what is pending and returns without waiting for more.
void OrdaneBus::pump()
{
    if (!bus)
        return;
    while (sd_bus_process(bus, nullptr) > 0) {
    }
}

std::vector<OrdaneBus::Signal> OrdaneBus::received()
{
    pump();
    return seen;
}

size_t OrdaneBus::signalCount()
{
    pump();
    return seen.size();
}

// `from` is an index into `seen`, usually a signalCount() taken before the action, so a signal
// that arrived before this call is still found. The value is compared for IdleNotify only.
bool OrdaneBus::waitSignal(const std::string& member, bool value, size_t from, std::chrono::milliseconds timeout)
{
    return waitFor(
        [&] {
            pump();
            for (size_t i = from; i < seen.size(); ++i)
                if (seen[i].member == member && (member != "IdleNotify" || seen[i].value == value))
                    return true;
            return false;
        },
        timeout);
}

// ---- ordane and its clients -------------------------------------------------

OrdaneRunner::OrdaneRunner() : runtime("tvxrun"), socket("ordane-test")
{
    ::chmod(runtime.path().c_str(), 0700);
}

bool OrdaneRunner::start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
{
    // Later entries replace earlier ones, so the caller's `env` can override both the preload and
    // the runtime folder.
    std::map<std::string, std::string> e = glLeakEnv();
    e["XDG_RUNTIME_DIR"] = runtime.path();
    for (const auto& [k, v] : env)
        e[k] = v;
    std::vector<std::string> argv = {buildDir() + "/compositor/ordane", "--wayland-socket-name", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc.start(argv, e);
}

std::map<std::string, std::string> OrdaneRunner::clientEnv() const
{
    return {{"QT_QPA_PLATFORM", "wayland"},
            {"WAYLAND_DISPLAY", socket},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}};
}

bool TestClient::start(const OrdaneRunner& ordane, const std::vector<std::string>& args)
{
    // The FIFO has to exist before the client is given its path. A second start on the same object
    // fails here, because the file is still there.
    const std::string fifo = dir.file("control");
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        return false;
    std::vector<std::string> argv = {buildDir() + "/tests/compositor/ordane_testclient", "--control", fifo};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc.start(argv, ordane.clientEnv()) && waitLine(" started");
}

bool TestClient::send(const std::string& command)
{
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once, so a client that has gone
    // gives false instead of blocking the test.
    int fd = ::open(dir.file("control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string line = command + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

// Searches everything the client has printed since its start, so a text that was printed earlier
// matches again.
bool TestClient::hasLine(const std::string& text)
{
    return proc.out().find(text) != std::string::npos;
}

bool TestClient::waitLine(const std::string& text, std::chrono::milliseconds timeout)
{
    // The wait also ends when the client exits, so a crash does not use up the time-out; the
    // second hasLine() then decides whether the text did come.
    return waitFor([&] { return hasLine(text) || !proc.running(); }, timeout) && hasLine(text);
}

} // namespace tvx::test
