#include "dbus/CallerGate.h"

#include "core/Log.h"
#include "dbus/BusCall.h"
#include "dbus/CallerIds.h"

#include <algorithm>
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

// The room a held call takes, counted once when it is held. A body that
// cannot be read counts as more than any bound.
size_t messageBytes(sd_bus_message* m)
{
    size_t n = CallerGate::scmCallOverhead;
    const bool read = bodyBytes(m, n);
    sd_bus_message_rewind(m, 1);
    return read ? n : CallerGate::scmMaxOthersBytes + 1;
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
    for (auto& [name, s] : senders) {
        dropAll(*s);
        if (s->left)
            leftNames.push_back(name);
    }
    senders.clear();
    lookups.clear();
    behindLookups.clear();
    forgetLeft();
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
        n += s->held.size() + (s->releasing.m ? 1 : 0);
    return n;
}

size_t CallerGate::userBytes(uid_t uid) const
{
    const auto it = heldByUser.find(uid);
    return it == heldByUser.end() ? 0 : it->second;
}

int CallerGate::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err)
{
    return BusCall::guarded("CallerGate", err, [&] { return static_cast<CallerGate*>(userdata)->filter(m); });
}

void CallerGate::forgetLeft()
{
    for (const std::string& name : leftNames)
        CallerIds::forget(id, name);
    leftNames.clear();
}

void CallerGate::count(Sender& s, const Held& h, bool add)
{
    const bool user = s.named && !s.root;
    if (add) {
        s.heldBytes += h.bytes;
        if (user) {
            heldByUser[s.uid] += h.bytes;
            othersHeld += h.bytes;
        }
        return;
    }
    s.heldBytes -= h.bytes;
    if (user) {
        auto it = heldByUser.find(s.uid);
        if ((it->second -= h.bytes) == 0)
            heldByUser.erase(it);
        othersHeld -= h.bytes;
    }
}

int CallerGate::filter(sd_bus_message* m)
{
    // The handlers of the messages before this one have run.
    forgetLeft();
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL)
        return 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || sender[0] != ':')
        return 0;
    auto it = senders.find(sender);
    if (it != senders.end() && it->second->releasing.m == m) {
        Sender& s = *it->second;
        const Held h = s.releasing;
        s.releasing = Held{};
        if (!s.kept.empty()) {
            // A call of the sender handed back before it is answered
            // later: this one waits for that answer.
            s.held.push_front(h);
            return 1;
        }
        // Dispatched now (the library holds the message meanwhile), the
        // next held one after it.
        count(s, h, false);
        sd_bus_message_unref(m);
        releaseNext(s);
        return 0;
    }
    const uint64_t arrival = ++arrivals;
    // It comes after the first calls of the senders being looked up (not
    // beyond a few of them).
    const bool afterLookups = !lookups.empty() && lookups.size() <= scmMaxLookupsAhead;
    if (it != senders.end()) {
        // Behind the sender's calls under way or held.
        hold(*it->second, m, arrival, afterLookups);
        return 1;
    }
    uid_t uid;
    gid_t gid;
    if (CallerIds::find(id, sender, uid, gid)) {
        if (!afterLookups)
            return 0;
        // Known, but it comes after the first call of a sender the bus is
        // asked about: it waits for that lookup.
        Sender& s = entryOf(sender);
        hold(s, m, arrival, true);
        releaseNext(s);
        return 1;
    }
    Sender& s = entryOf(sender);
    if (!startLookup(s)) {
        replyError(m, SD_BUS_ERROR_FAILED, "the caller could not be identified: the bus could not be asked");
        releaseNext(s);
        return 1;
    }
    s.lookupKey = arrival;
    lookups.insert(arrival);
    hold(s, m, arrival, afterLookups);
    return 1;
}

CallerGate::Sender& CallerGate::entryOf(const std::string& name)
{
    auto owned = std::make_unique<Sender>();
    Sender& s = *owned;
    s.gate = this;
    s.name = name;
    // A sender erased after it left, whose last call's handler keeps it:
    // its ids go when this entry does.
    for (auto it = leftNames.begin(); it != leftNames.end(); ++it)
        if (*it == name) {
            leftNames.erase(it);
            s.left = true;
            break;
        }
    uid_t uid;
    gid_t gid;
    if (CallerIds::find(id, name, uid, gid)) {
        s.named = true;
        s.uid = uid;
        s.root = uid == 0;
    }
    senders.emplace(name, std::move(owned));
    return s;
}

void CallerGate::hold(Sender& s, sd_bus_message* m, uint64_t arrival, bool afterLookups)
{
    Held h;
    h.arrival = arrival;
    h.afterLookups = afterLookups;
    if (!s.root) {
        h.bytes = messageBytes(m);
        const bool first = s.held.empty() && !s.releasing.m && s.kept.empty();
        const char* over = nullptr;
        if (!s.named) {
            if (!first && s.heldBytes + h.bytes > scmMaxUnnamedBytes)
                over = "the calls of a connection the bus has not named yet";
        } else if (userBytes(s.uid) + h.bytes > scmMaxUserBytes) {
            over = "the calls of this caller's user";
        } else if (othersHeld + h.bytes > scmMaxOthersBytes) {
            over = "the calls of all callers other than root";
        }
        if (over) {
            const bool reply = sd_bus_message_get_expect_reply(m) > 0;
            static Log::RepeatedLine refused;
            static Log::RepeatedLine dropped;
            (reply ? refused : dropped)
                .log(Log::eWarning, std::string("CallerGate: a call ") + (reply ? "refused" : "dropped") + ": " +
                                        over + " that wait take all the room they may\n");
            replyError(m, SD_BUS_ERROR_LIMITS_EXCEEDED,
                       std::string(over) + " that wait (for the bus to name the caller, or for its calls before "
                                           "them) take all the room they may");
            return;
        }
    }
    h.m = sd_bus_message_ref(m);
    s.held.push_back(h);
    count(s, h, true);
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
        // s may be gone once its calls are handed back.
        CallerGate* gate = s->gate;
        gate->lookupDone(*s, reply);
        gate->releaseBehindLookups();
        return 0;
    });
}

void CallerGate::name(Sender& s, uid_t uid)
{
    // Its held calls move into its user's room (which they may overfill:
    // they were taken as an unnamed connection's).
    std::vector<Held> all(s.held.begin(), s.held.end());
    if (s.releasing.m)
        all.push_back(s.releasing);
    for (const Held& h : all)
        count(s, h, false);
    s.named = true;
    s.uid = uid;
    s.root = uid == 0;
    for (const Held& h : all)
        count(s, h, true);
}

void CallerGate::unnamed(Sender& s)
{
    static Log::RepeatedLine gone;
    gone.log(Log::eWarning, "CallerGate: a caller left before the bus named it: its calls run as an unnamed "
                            "caller's (not root)\n");
    CallerIds::record(id, s.name, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    name(s, static_cast<uid_t>(-1));
}

void CallerGate::lookupEnded(Sender& s)
{
    if (!s.lookup)
        return;
    s.lookup = sd_bus_slot_unref(s.lookup);
    lookups.erase(s.lookupKey);
}

void CallerGate::releaseBehindLookups()
{
    while (!behindLookups.empty() && !earlierLookup(behindLookups.begin()->first)) {
        const std::string name = behindLookups.begin()->second;
        auto it = senders.find(name);
        if (it == senders.end()) {
            behindLookups.erase(behindLookups.begin());
            continue;
        }
        unpark(*it->second);
        releaseNext(*it->second);
    }
}

void CallerGate::lookupDone(Sender& s, sd_bus_message* reply)
{
    lookupEnded(s);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        if (s.left || sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            // Gone: its calls were delivered, and run once.
            unnamed(s);
        } else {
            static Log::RepeatedLine failed;
            failed.log(Log::eWarning, std::string("CallerGate: a caller could not be identified: ") +
                                          (e->message ? e->message : e->name ? e->name : "?") + "\n");
            refuseHeld(s, SD_BUS_ERROR_FAILED,
                       std::string("the caller could not be identified: ") + (e->message ? e->message : "?"));
        }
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
        if (s.left)
            unnamed(s);
        else
            refuseHeld(s, SD_BUS_ERROR_ACCESS_DENIED, "the caller could not be identified: the bus named no user");
        releaseNext(s);
        return;
    }
    CallerIds::record(id, s.name, uid, static_cast<gid_t>(-1));
    name(s, uid);
    releaseNext(s);
}

void CallerGate::unpark(Sender& s)
{
    if (s.parkedAt) {
        behindLookups.erase(s.parkedAt);
        s.parkedAt = 0;
    }
}

bool CallerGate::releaseNext(Sender& s)
{
    if (s.lookup || s.releasing.m || !s.kept.empty())
        return false;
    while (!s.held.empty()) {
        Held& next = s.held.front();
        if (next.afterLookups) {
            // Every call of it, not only its first: a call waits for the
            // lookups of the senders whose first calls came before it.
            if (earlierLookup(next.arrival)) {
                if (s.parkedAt != next.arrival) {
                    unpark(s);
                    s.parkedAt = next.arrival;
                    behindLookups.emplace(next.arrival, s.name);
                }
                return false;
            }
            next.afterLookups = false;
        }
        unpark(s);
        const Held h = next;
        s.held.pop_front();
        const int r = sd_bus_enqueue_for_read(bus, h.m);
        if (r >= 0) {
            // Our reference is kept until the call comes back.
            s.releasing = h;
            return true;
        }
        count(s, h, false);
        replyError(h.m, SD_BUS_ERROR_FAILED, "the call could not be dispatched: " + Log::sysError(-r));
        sd_bus_message_unref(h.m);
    }
    erase(s);
    return false;
}

void CallerGate::refuseHeld(Sender& s, const char* error, const std::string& text)
{
    for (const Held& h : s.held) {
        replyError(h.m, error, text);
        count(s, h, false);
        sd_bus_message_unref(h.m);
    }
    s.held.clear();
    unpark(s);
}

void CallerGate::refuseAll(const char* error, const std::string& text)
{
    for (auto& [name, s] : senders) {
        if (s->releasing.m) {
            // Handed back, never to be dispatched now.
            s->held.push_front(s->releasing);
            s->releasing = Held{};
        }
        refuseHeld(*s, error, text);
    }
}

void CallerGate::deferred(sd_bus_message* call)
{
    const char* sender = sd_bus_message_get_sender(call);
    if (sd_bus_message_get_bus(call) != bus || !sender || sender[0] != ':')
        return;
    auto it = senders.find(sender);
    Sender& s = it != senders.end() ? *it->second : entryOf(sender);
    s.kept.push_back(call);
}

bool CallerGate::answered(sd_bus_message* call)
{
    const char* sender = sd_bus_message_get_sender(call);
    if (sd_bus_message_get_bus(call) != bus || !sender)
        return false;
    auto it = senders.find(sender);
    if (it == senders.end())
        return false;
    Sender& s = *it->second;
    auto kept = std::find(s.kept.begin(), s.kept.end(), call);
    if (kept == s.kept.end())
        return false;
    s.kept.erase(kept);
    return releaseNext(s);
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
    auto it = senders.find(name);
    if (it == senders.end()) {
        CallerIds::forget(id, name);
        return;
    }
    // The bus passed on every call of it before this news: those held, the
    // one under way and the lookup's answer are still to come, and are
    // carried out as they would have been.
    it->second->left = true;
}

void CallerGate::dropAll(Sender& s)
{
    for (const Held& h : s.held) {
        count(s, h, false);
        sd_bus_message_unref(h.m);
    }
    s.held.clear();
    if (s.releasing.m) {
        count(s, s.releasing, false);
        s.releasing.m = sd_bus_message_unref(s.releasing.m);
    }
    lookupEnded(s);
    unpark(s);
}

void CallerGate::erase(Sender& s)
{
    dropAll(s);
    if (s.left)
        leftNames.push_back(s.name);
    const std::string name = s.name;
    senders.erase(name);
}
