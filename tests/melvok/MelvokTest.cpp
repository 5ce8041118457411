/*
 * Plays the services around the link daemon over D-Bus, talks to com.kestrova.melvok as its
 * client, and captures the process's standard error. The calls that steer or question a mock open
 * a connection of their own and close it again, so they share no state; the client keeps one
 * connection for its whole life, since its signal match lives on it. Signals reach the client only
 * while collect() processes that connection: onSignal() appends them to a list which collect()
 * hands out and empties. Failures come back as false, an empty string or lastError, so a caller
 * has to look at the result.
 */
#include "MelvokTest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace melvoktest {

namespace {

const char* const kTavrix = "com.kestrova.tavrix";
const char* const kTavrixPath = "/com/kestrova/tavrix";
const char* const kControl = "com.kestrova.tavrix.Control";

// The sd_bus_open calls give a fresh connection instead of the one shared per thread, so the
// caller owns it and must close it. Null tells that the bus could not be reached.
sd_bus* openBus(bool system)
{
    sd_bus* b = nullptr;
    int r = system ? sd_bus_open_system(&b) : sd_bus_open_user(&b);
    return r < 0 ? nullptr : b;
}

// A line without a space is its own first word: find gives npos, which substr takes as the rest of
// the text.
std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

} // namespace

std::string tavrixTemplate() { return MELVOK_TEST_DIR "/tavrix_mock.py"; }

// The mock first comes up as a plain object; only then can it be told over the bus to load the
// template, with Ready as its one parameter. False if either step fails.
bool TavrixMock::start(bool ready)
{
    if (!mock.startPlain(kTavrix, kTavrixPath, kTavrix, DbusMock::Bus::System))
        return false;
    sd_bus* b = openBus(true);
    if (b == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const std::string tmpl = tavrixTemplate();
    // An a{sv} is passed as its number of entries, here 1, then for each entry the key, the
    // signature of the variant and the value. sd-bus takes a boolean from the variable arguments
    // as an int, which the cast spells out.
    int r = sd_bus_call_method(b, kTavrix, kTavrixPath, "org.freedesktop.DBus.Mock", "AddTemplate", &err, nullptr,
                               "sa{sv}", tmpl.c_str(), 1, "Ready", "b", static_cast<int>(ready));
    if (r < 0)
        std::fprintf(stderr, "AddTemplate failed: %s\n", err.message ? err.message : "");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

// Calls one member of the template's control interface and waits for the answer, so after true the
// mock has handled the change. The variable arguments are not checked against sig: s needs a char
// pointer, not a std::string, and b an int.
bool TavrixMock::control(const char* member, const char* sig, ...)
{
    sd_bus* b = openBus(true);
    if (b == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    va_list ap;
    va_start(ap, sig);
    int r = sd_bus_call_methodv(b, kTavrix, kTavrixPath, kControl, member, &err, nullptr, sig, ap);
    va_end(ap);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

bool TavrixMock::setReady(bool ready) { return control("SetReady", "b", static_cast<int>(ready)); }
bool TavrixMock::setParam(uint32_t id, const std::string& value)
{
    return control("SetParam", "us", id, value.c_str());
}
bool TavrixMock::setCfg(const std::string& name, const std::string& value)
{
    return control("SetCfg", "ss", name.c_str(), value.c_str());
}
bool TavrixMock::fail(const std::string& member) { return control("Fail", "s", member.c_str()); }
bool TavrixMock::holdSysUpdate(bool hold) { return control("HoldSysUpdate", "b", static_cast<int>(hold)); }

// Reduces the mock's log to what the daemon itself was asked, keeping the order, so that tests can
// compare whole lists of calls.
std::vector<std::string> TavrixMock::calls() const
{
    std::vector<std::string> out;
    for (const auto& line : mock.calls()) {
        const std::string w = firstWord(line);
        // The stand-in's control and its own property bookkeeping.
        if (w == "SetReady" || w == "SetParam" || w == "SetCfg" || w == "Fail" || w == "HoldSysUpdate" ||
            w == "Modified" || w == "Set" || w == "GetAll" || w == "emit")
            continue;
        // A read of Ready gets one fixed text whatever else its line holds; reads of other
        // properties keep their full line.
        if (w == "Get")
            out.push_back(line.find(".Ready") != std::string::npos ? "Get Ready" : line);
        else
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> TavrixMock::callsButReady() const
{
    std::vector<std::string> out;
    // calls() has already reduced the reads of Ready to one text, so an exact comparison finds
    // them.
    for (const auto& line : calls())
        if (line != "Get Ready")
            out.push_back(line);
    return out;
}

namespace {

// A text the daemon answers to member with one argument.
template <typename T>
std::string answer(const char* member, const char* sig, T arg)
{
    sd_bus* b = openBus(true);
    std::string out;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Without a connection the call is skipped and reply stays null; the three clean-up calls
    // below accept null, so both outcomes share one way out.
    if (b && sd_bus_call_method(b, kTavrix, kTavrixPath, kTavrix, member, &err, &reply, sig, arg) >= 0) {
        const char* s = nullptr;
        if (sd_bus_message_read(reply, "s", &s) >= 0 && s)
            out = s;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return out;
}

} // namespace

// T becomes const char* here and uint32_t in param(), which is what the signatures s and u read. A
// failed call gives the same empty string as an empty value.
std::string TavrixMock::cfg(const std::string& name) { return answer("GetCfgString", "s", name.c_str()); }

std::string TavrixMock::param(uint32_t id) { return answer("GetParamString", "u", id); }

// ---- user bus peers --------------------------------------------------------

bool UserPeers::startSnoval()
{
    // A mock left from an earlier start is destroyed by this assignment, before the new one claims
    // the bus name.
    snoval = std::make_unique<DbusMock>();
    return snoval->startPlain("com.kestrova.Snoval", "/com/kestrova/Snoval", "com.kestrova.Snoval",
                              DbusMock::Bus::User) &&
           snoval->addMethod("/com/kestrova/Snoval", "com.kestrova.Snoval", "Exit", "", "", "");
}

bool UserPeers::startBrisan(const std::string& startCode)
{
    brisan = std::make_unique<DbusMock>();
    return brisan->startPlain("com.kestrova.brisan", "/com/kestrova/brisan", "com.kestrova.brisan",
                              DbusMock::Bus::User) &&
           brisan->addMethod("/com/kestrova/brisan", "com.kestrova.brisan", "Start", "", "", startCode);
}

bool UserPeers::startUserManager()
{
    userManager = std::make_unique<DbusMock>();
    return userManager->startSystemdManager(DbusMock::Bus::User);
}

bool UserPeers::brisanFinished(bool ok)
{
    sd_bus* b = openBus(false);
    if (b == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // EmitSignal takes the interface, the signal's name, its signature and an array of variants:
    // one element, of type b, holding ok.
    int r = sd_bus_call_method(b, "com.kestrova.brisan", "/com/kestrova/brisan", "org.freedesktop.DBus.Mock",
                               "EmitSignal", &err, nullptr, "sssav", "com.kestrova.brisan", "Finished", "b", 1, "b",
                               static_cast<int>(ok));
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

// Exit has no arguments, so its line in the log is the bare name. The count belongs to the current
// mock: it is 0 again after stopSnoval().
size_t UserPeers::exitCalls() const
{
    size_t n = 0;
    for (const auto& line : snovalCalls())
        if (line == "Exit")
            ++n;
    return n;
}

// ---- client of com.kestrova.melvok -----------------------------------------

MelvokClient::MelvokClient() : bus(openBus(false))
{
    // The connection's handshake done now: the bus drops a connection that
    // has not finished it within its limit (30 s), which a test under load
    // can take before its first call.
    if (bus)
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                           nullptr, nullptr, "");
}

MelvokClient::~MelvokClient()
{
    // The match made by subscribe() has no slot of its own and holds a pointer to this object; it
    // ends with the connection.
    if (bus)
        sd_bus_flush_close_unref(bus);
}

bool MelvokClient::hasService() { return tvx::test::nameHasOwner(false, "com.kestrova.melvok"); }

bool MelvokClient::waitForService(std::chrono::milliseconds timeout)
{
    return tvx::test::waitFor([&] { return hasService(); }, timeout);
}

namespace {

// The next value of the message as text; its signature must be one of b, s, y, i.
std::string readValue(sd_bus_message* m, char type)
{
    std::ostringstream out;
    switch (type) {
    case 'b': {
        // sd-bus stores a boolean as an int, so a variable of type bool would be too small for it.
        int v = 0;
        if (sd_bus_message_read_basic(m, 'b', &v) < 0)
            return "?";
        return v ? "true" : "false";
    }
    case 'y': {
        uint8_t v = 0;
        if (sd_bus_message_read_basic(m, 'y', &v) < 0)
            return "?";
        // The byte is promoted to int, so 4 gives the text "4" and not a control character.
        return std::to_string(v);
    }
    case 'i': {
        int32_t v = 0;
        if (sd_bus_message_read_basic(m, 'i', &v) < 0)
            return "?";
        return std::to_string(v);
    }
    case 's': {
        const char* s = nullptr;
        if (sd_bus_message_read_basic(m, 's', &s) < 0 || s == nullptr)
            return "?";
        // Copied into the result, as s belongs to the message.
        return s;
    }
    }
    return "?";
}

} // namespace

std::string MelvokClient::property(const std::string& name, const std::string& signature)
{
    lastError.clear();
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string out;
    // The type is checked as well: a property whose type differs from signature fails here and is
    // reported through lastError.
    int r = sd_bus_get_property(bus, "com.kestrova.melvok", "/com/kestrova/melvok", "com.kestrova.melvok",
                                name.c_str(), &err, &reply, signature.c_str());
    if (r < 0)
        lastError = err.name ? err.name : "error";
    else
        out = readValue(reply, signature[0]);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return out;
}

std::string MelvokClient::introspect()
{
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string out;
    if (sd_bus_call_method(bus, "com.kestrova.melvok", "/com/kestrova/melvok", "org.freedesktop.DBus.Introspectable",
                           "Introspect", &err, &reply, "") >= 0) {
        const char* xml = nullptr;
        if (sd_bus_message_read(reply, "s", &xml) >= 0 && xml)
            out = xml;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return out;
}

bool MelvokClient::showWdx()
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "com.kestrova.melvok", "/com/kestrova/melvok", "com.kestrova.melvok", "ShowWdx",
                               &err, nullptr, "");
    // lastError is written only on failure; the return value tells the outcome.
    if (r < 0)
        lastError = err.name ? err.name : "no reply";
    sd_bus_error_free(&err);
    return r >= 0;
}

// Runs inside sd_bus_process(). It returns 0 in each case, which lets other handlers see the
// message too.
int MelvokClient::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<MelvokClient*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr)
        return 0;
    if (std::string(member) != "PropertiesChanged") {
        self->seen.push_back(member);
        return 0;
    }
    const char* iface = nullptr;
    // The body is the interface name, the changed properties and the invalidated names; the last
    // part is not read.
    if (sd_bus_message_read(m, "s", &iface) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return 0;
    // Entering gives 0 at the end of the array and a negative value on an error; both end the
    // loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        char type;
        const char* contents = nullptr;
        // A variant can only be entered with the signature of its contents, so that is peeked at
        // first.
        if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0 ||
            sd_bus_message_enter_container(m, 'v', contents) < 0)
            return 0;
        self->seen.push_back(std::string(name) + "=" + readValue(m, contents[0]));
        // Leaves the variant, then the dictionary entry; the next entry can be entered only from
        // the array itself.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }
    return 0;
}

bool MelvokClient::subscribe()
{
    // Only the path is fixed, so property changes and the service's own signals both match. The
    // call waits until the bus has accepted the match: signals sent after it are not missed.
    return sd_bus_match_signal(bus, nullptr, nullptr, "/com/kestrova/melvok", nullptr, nullptr, onSignal, this) >= 0;
}

// Returns once count entries are there, at the time-out or on a connection error, with whatever
// has come by then. It can be more than count, since one PropertiesChanged adds an entry for each
// property.
std::vector<std::string> MelvokClient::collect(size_t count, std::chrono::milliseconds timeout)
{
    const tvx::test::Deadline deadline(timeout);
    while (seen.size() < count) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;
        // Something was handled and more may be queued; waiting makes sense only after a 0.
        if (r > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline.at() - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
    }
    std::vector<std::string> out;
    // The swap leaves seen empty, so the next call reports later signals only.
    out.swap(seen);
    return out;
}

// Redirects descriptor 2 itself, so output that bypasses the stdio stream lands in the file too.
StderrFile::StderrFile()
{
    // Text buffered so far still belongs to the old target.
    std::fflush(stderr);
    saved = ::dup(2);
    int fd = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrFile::~StderrFile()
{
    // Buffered text must reach the file before descriptor 2 points elsewhere again.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
}

std::string StderrFile::text() const { return tvx::test::readFile(dir.file("stderr")); }

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The text must not be
// empty, or the search would not move on.
size_t StderrFile::count(const std::string& what) const
{
    const std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + what.size()))
        ++n;
    return n;
}

} // namespace melvoktest
