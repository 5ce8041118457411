/*
 * Sends method calls to one bus service and gathers its signals over a single sd-bus connection.
 * Both variadic call methods pass their arguments to one helper, which records the error strings
 * and returns a reply the caller must unref. Signals take another path: subscribe registers a
 * callback, collect runs the connection so that the callback fills a pending list, then hands that
 * list over. The connection is driven only from within these methods, so signals wait until
 * collect processes them.
 */
#include "BusClient.h"

#include "TestSupport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>

namespace tvx::test {

BusClient::BusClient(bool system) : onSystemBus(system)
{
    int r = system ? sd_bus_open_system(&b) : sd_bus_open_user(&b);
    if (r < 0)
        b = nullptr;
}

BusClient::~BusClient()
{
    // Signals that collect has not handed out still hold a message reference each.
    drop(pending);
    sd_bus_flush_close_unref(b);
}

static sd_bus_message* vcall(BusClient& c, sd_bus* b, const char* path, const char* iface, const char* member,
                             const char* sig, va_list ap)
{
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    c.lastError.clear();
    c.lastErrorMessage.clear();
    int r = sd_bus_message_new_method_call(b, &m, "com.kestrova.tavrix", path, iface, member);
    if (r >= 0 && sig && *sig)
        r = sd_bus_message_appendv(m, sig, ap);
    if (r >= 0) {
        // No limit of its own (a reply that comes once the main loop has
        // re-read a large file takes long on a loaded machine): up to the
        // test's deadline.
        const Deadline deadline(std::chrono::milliseconds::max());
        const auto left = deadline.left();
        // sd-bus counts in microseconds and takes 0 as its default time-out, so a spent deadline
        // becomes 1 instead; 5 ms left gives 5000, and no deadline gives UINT64_MAX, which waits
        // without limit.
        const uint64_t usec = left == std::chrono::milliseconds::max()
                                  ? UINT64_MAX
                                  : std::max<uint64_t>(1, static_cast<uint64_t>(left.count()) * 1000);
        r = sd_bus_call(b, m, usec, &err, &reply);
    }
    if (r < 0) {
        // The error has no name when building the message or appending its arguments failed, since
        // the call was then not made.
        c.lastError = err.name ? err.name : "errno";
        c.lastErrorMessage = err.message ? err.message : "";
        reply = nullptr;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
    return reply;
}

sd_bus_message* BusClient::call(const char* member, const char* sig, ...)
{
    va_list ap;
    va_start(ap, sig);
    sd_bus_message* r = vcall(*this, b, "/com/kestrova/tavrix", "com.kestrova.tavrix", member, sig, ap);
    va_end(ap);
    return r;
}

sd_bus_message* BusClient::callAt(const char* path, const char* iface, const char* member, const char* sig, ...)
{
    va_list ap;
    va_start(ap, sig);
    sd_bus_message* r = vcall(*this, b, path, iface, member, sig, ap);
    va_end(ap);
    return r;
}

int32_t BusClient::paramInt(uint32_t id, int32_t fallback)
{
    int32_t v = fallback;
    sd_bus_message* reply = call("GetParamInt", "u", id);
    // A reply that doesn't start with an int32 gives the fallback too, just as a failed call does.
    if (reply && sd_bus_message_read(reply, "i", &v) < 0)
        v = fallback;
    sd_bus_message_unref(reply);
    return v;
}

bool BusClient::hasOwner(const std::string& name) { return nameHasOwner(onSystemBus, name); }

bool BusClient::waitForName(const std::string& name, std::chrono::milliseconds timeout)
{
    return waitFor([&] { return hasOwner(name); }, timeout);
}

std::string BusClient::introspect(const std::string& path)
{
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string out;
    if (sd_bus_call_method(b, "com.kestrova.tavrix", path.c_str(), "org.freedesktop.DBus.Introspectable",
                           "Introspect", &err, &reply, "") >= 0) {
        const char* xml = nullptr;
        // The string belongs to the reply, so it is copied before the unref below.
        if (sd_bus_message_read(reply, "s", &xml) >= 0 && xml)
            out = xml;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return out;
}

bool BusClient::getReady(bool& value)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(b, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix", "Ready", &err,
                                &reply, "b");
    // sd-bus stores a "b" value as an int, so reading straight into a bool would write past it.
    int v = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &v);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    value = v != 0;
    return r >= 0;
}

int BusClient::onSignal(sd_bus_message* m, void* user, sd_bus_error*)
{
    auto* self = static_cast<BusClient*>(user);
    Signal s;
    s.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    s.iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    s.member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    s.signature = sd_bus_message_get_signature(m, 1) ? sd_bus_message_get_signature(m, 1) : "";
    // sd-bus drops its own reference after the callback; this one keeps the message readable until
    // drop releases it.
    s.msg = sd_bus_message_ref(m);
    self->pending.push_back(s);
    return 0;
}

bool BusClient::subscribe(const std::string& iface)
{
    // With no slot requested, the match lasts as long as the connection and keeps this pointer, so
    // the client must stay at its address.
    return sd_bus_match_signal(b, nullptr, nullptr, nullptr, iface.c_str(), nullptr, onSignal, this) >= 0;
}

std::vector<BusClient::Signal> BusClient::collect(size_t count, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    while (pending.size() < count) {
        int r = sd_bus_process(b, nullptr);
        if (r < 0)
            break;
        // Something was processed, so more may be queued: check the count and go on without
        // sleeping.
        if (r > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline.at() - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        sd_bus_wait(b, static_cast<uint64_t>(left.count()));
    }
    std::vector<Signal> out;
    // On time-out or error this returns fewer than count, possibly none; the caller now owns the
    // messages and passes them to drop.
    out.swap(pending);
    return out;
}

void BusClient::drop(std::vector<Signal>& sigs)
{
    for (auto& s : sigs)
        sd_bus_message_unref(s.msg);
    sigs.clear();
}

std::vector<std::pair<int, int>> BusClient::keyActivity(const Signal& sig)
{
    std::vector<std::pair<int, int>> keys;
    if (sig.member != "KeyActivity" || sd_bus_message_enter_container(sig.msg, 'a', "(qy)") <= 0)
        return keys;
    uint16_t number = 0;
    uint8_t state = 0;
    // Each read moves the message's own position and gives 0 at the array's end, so a second pass
    // over the same signal finds no pairs.
    while (sd_bus_message_read(sig.msg, "(qy)", &number, &state) > 0)
        keys.emplace_back(number, state);
    return keys;
}

} // namespace tvx::test
