#include "dbus/CallerGate.h"

#include "core/Log.h"
#include "dbus/BusCall.h"
#include "dbus/CallerIds.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

const char kBusName[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";

// About the room the values of the message's body take (at least 8 bytes
// each, a string's or a fixed array's bytes besides), read from where the
// reading stands to the end of the container. False when the body cannot
// be read (it then counts as too large to hold).
bool bodyBytes(sd_bus_message* m, size_t& n)
{
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(m, &type, &contents);
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (type == SD_BUS_TYPE_ARRAY && contents && std::strlen(contents) == 1 &&
            std::strchr("ybnqiuxtd", contents[0])) {
            const void* p = nullptr;
            size_t size = 0;
            if (sd_bus_message_read_array(m, contents[0], &p, &size) < 0)
                return false;
            n += 8 + size;
            continue;
        }
        if (type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_VARIANT || type == SD_BUS_TYPE_STRUCT ||
            type == SD_BUS_TYPE_DICT_ENTRY) {
            if (sd_bus_message_enter_container(m, type, contents) <= 0)
                return false;
            n += 8;
            if (!bodyBytes(m, n) || sd_bus_message_exit_container(m) < 0)
                return false;
            continue;
        }
        union {
            uint64_t u;
            double d;
            int i;
            const char* s;
        } v{};
        if (sd_bus_message_read_basic(m, type, &v) < 0)
            return false;
        n += 8;
        if ((type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE) && v.s)
            n += std::strlen(v.s);
    }
}

// The room a held call takes, counted once when it is held.
size_t messageBytes(sd_bus_message* m)
{
    size_t n = 256; // the header and the library's own parts
    const bool read = bodyBytes(m, n);
    sd_bus_message_rewind(m, 1);
    return read ? n : CallerGate::scmMaxHeldBytes + 1;
}

void replyError(sd_bus_message* m, const char* name, const std::string& text)
{
    if (sd_bus_message_get_expect_reply(m) > 0)
        sd_bus_reply_method_errorf(m, name, "%s", text.c_str());
}

} // namespace

CallerGate::CallerGate(sd_bus* b) : bus(b) {}

CallerGate::~CallerGate()
{
    for (auto& [name, s] : senders)
        dropAll(*s);
    senders.clear();
    sd_bus_slot_unref(filterSlot);
}

int CallerGate::install()
{
    int r = sd_bus_add_filter(bus, &filterSlot, onMessage, this);
    if (r < 0)
        return r;
    // Floating: the match goes with the connection. Its removal would be a
    // message to the bus, and a connection whose descriptor was closed under
    // it must never write again (the number may be another file's by now).
    // Nothing dispatches on the connection once the gate is gone.
    r = sd_bus_match_signal(bus, nullptr, kBusName, kBusPath, kBusName, "NameOwnerChanged", onNameOwnerChanged,
                            this);
    if (r < 0)
        return r;
    return sd_bus_get_bus_id(bus, &id);
}

size_t CallerGate::heldCalls() const
{
    size_t n = 0;
    for (const auto& [name, s] : senders)
        n += s->held.size() + (s->releasing ? 1 : 0);
    return n;
}

int CallerGate::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err)
{
    return BusCall::guarded("CallerGate", err, [&] { return static_cast<CallerGate*>(userdata)->filter(m); });
}

int CallerGate::filter(sd_bus_message* m)
{
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL)
        return 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || sender[0] != ':')
        return 0;
    auto it = senders.find(sender);
    if (it != senders.end()) {
        Sender& s = *it->second;
        if (s.releasing == m) {
            // Handed back: dispatched now (the library holds the message
            // meanwhile), the next held one after it.
            s.releasing = nullptr;
            s.heldBytes -= s.releasingBytes;
            s.releasingBytes = 0;
            sd_bus_message_unref(m);
            if (s.gone) {
                erase(s);
                return 1;
            }
            releaseNext(s);
            return 0;
        }
        hold(s, m);
        return 1;
    }
    uid_t uid;
    gid_t gid;
    if (CallerIds::find(id, sender, uid, gid))
        return 0;
    auto owned = std::make_unique<Sender>();
    Sender& s = *owned;
    s.gate = this;
    s.name = sender;
    senders.emplace(s.name, std::move(owned));
    if (!startLookup(s)) {
        replyError(m, SD_BUS_ERROR_FAILED, "the caller could not be identified: the bus could not be asked");
        erase(s);
        return 1;
    }
    hold(s, m);
    return 1;
}

void CallerGate::hold(Sender& s, sd_bus_message* m)
{
    const size_t waiting = s.held.size() + (s.releasing ? 1 : 0);
    const size_t bytes = waiting < scmMaxHeld ? messageBytes(m) : 0;
    if (waiting >= scmMaxHeld || (waiting > 0 && s.heldBytes + bytes > scmMaxHeldBytes)) {
        static Log::RepeatedLine refused;
        refused.log(Log::eWarning, "CallerGate: a call refused: too many calls of its caller wait for the bus to "
                                   "name it\n");
        replyError(m, SD_BUS_ERROR_LIMITS_EXCEEDED, "too many calls of this caller wait for the bus to name it");
        return;
    }
    s.held.emplace_back(sd_bus_message_ref(m), bytes);
    s.heldBytes += bytes;
}

bool CallerGate::startLookup(Sender& s)
{
    // The connection of the lookups, while it is open; else the daemon's.
    sd_bus* via = lookupBus && sd_bus_is_open(lookupBus) > 0 ? lookupBus : bus;
    const int r = sd_bus_call_method_async(via, &s.lookup, kBusName, kBusPath, kBusName, "GetConnectionCredentials",
                                           onLookup, &s, "s", s.name.c_str());
    if (r < 0) {
        s.lookup = nullptr;
        static Log::RepeatedLine failed;
        failed.log(Log::eError, "CallerGate: the bus could not be asked for a caller: " + Log::sysError(-r) + "\n");
        return false;
    }
    return true;
}

int CallerGate::onLookup(sd_bus_message* reply, void* userdata, sd_bus_error* err)
{
    auto* s = static_cast<Sender*>(userdata);
    return BusCall::guarded("CallerGate: lookup", err, [&] {
        s->gate->lookupDone(*s, reply);
        return 0;
    });
}

void CallerGate::lookupDone(Sender& s, sd_bus_message* reply)
{
    s.lookup = sd_bus_slot_unref(s.lookup);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        const bool left = sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        if (left)
            CallerIds::forget(id, s.name);
        static Log::RepeatedLine failed;
        failed.log(Log::eWarning, std::string("CallerGate: a caller could not be identified: ") +
                                      (e->message ? e->message : e->name ? e->name : "?") + "\n");
        refuseHeld(s, left ? SD_BUS_ERROR_ACCESS_DENIED : SD_BUS_ERROR_FAILED,
                   std::string("the caller could not be identified: ") + (e->message ? e->message : "?"));
        releaseNext(s);
        return;
    }
    // The bus names the user (UnixUserID: the effective user the connection
    // was made with); the groups it may list (UnixGroupIDs) do not tell
    // which one is the sender's own, so the group stays unknown (-1).
    uid_t uid = static_cast<uid_t>(-1);
    bool read = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}") > 0;
    while (read && sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            read = false;
            break;
        }
        int r;
        if (key && std::strcmp(key, "UnixUserID") == 0) {
            uint32_t value = 0;
            r = sd_bus_message_read(reply, "v", "u", &value);
            if (r >= 0)
                uid = static_cast<uid_t>(value);
        } else {
            r = sd_bus_message_skip(reply, "v");
        }
        if (r < 0 || sd_bus_message_exit_container(reply) < 0) {
            read = false;
            break;
        }
    }
    if (!read || uid == static_cast<uid_t>(-1)) {
        static Log::RepeatedLine noUser;
        noUser.log(Log::eWarning, "CallerGate: the bus named no user for a caller\n");
        refuseHeld(s, SD_BUS_ERROR_ACCESS_DENIED, "the caller could not be identified: the bus named no user");
        releaseNext(s);
        return;
    }
    CallerIds::record(id, s.name, uid, static_cast<gid_t>(-1));
    releaseNext(s);
}

void CallerGate::releaseNext(Sender& s)
{
    while (!s.releasing && !s.held.empty()) {
        auto [m, bytes] = s.held.front();
        s.held.pop_front();
        const int r = sd_bus_enqueue_for_read(bus, m);
        if (r >= 0) {
            // Our reference is kept until the call comes back.
            s.releasing = m;
            s.releasingBytes = bytes;
            return;
        }
        s.heldBytes -= bytes;
        replyError(m, SD_BUS_ERROR_FAILED, "the call could not be dispatched: " + Log::sysError(-r));
        sd_bus_message_unref(m);
    }
    if (!s.releasing && !s.lookup)
        erase(s);
}

void CallerGate::refuseHeld(Sender& s, const char* error, const std::string& text)
{
    for (auto& [m, bytes] : s.held) {
        replyError(m, error, text);
        sd_bus_message_unref(m);
    }
    s.held.clear();
    s.heldBytes = s.releasingBytes;
}

int CallerGate::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* err)
{
    return BusCall::guarded("CallerGate: a name changed", err, [&] {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !name || name[0] != ':' ||
            (newOwner && newOwner[0]))
            return 0;
        static_cast<CallerGate*>(userdata)->nameLeft(name);
        return 0;
    });
}

void CallerGate::nameLeft(const std::string& name)
{
    CallerIds::forget(id, name);
    auto it = senders.find(name);
    if (it == senders.end())
        return;
    Sender& s = *it->second;
    // Its held calls are not carried out: nobody waits for them, and the
    // lookup would not name it any more.
    for (auto& [m, bytes] : s.held)
        sd_bus_message_unref(m);
    s.held.clear();
    s.heldBytes = s.releasingBytes;
    s.lookup = sd_bus_slot_unref(s.lookup);
    if (s.releasing)
        s.gone = true; // dropped when it comes back
    else
        erase(s);
}

void CallerGate::dropAll(Sender& s)
{
    for (auto& [m, bytes] : s.held)
        sd_bus_message_unref(m);
    s.held.clear();
    s.releasing = sd_bus_message_unref(s.releasing);
    s.lookup = sd_bus_slot_unref(s.lookup);
}

void CallerGate::erase(Sender& s)
{
    dropAll(s);
    const std::string name = s.name;
    senders.erase(name);
}
