// Helpers for bus method handlers: no exception may leave an sd-bus callback,
// and every caller is treated as hostile (any local user may call).
#pragma once

#include "core/CallerBudget.h"
#include "core/Log.h"
#include "dbus/CallerIds.h"

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace BusCall {

// Longest text a caller may hand the daemon to keep (a value, a name); a
// longer one is refused with InvalidArgs. What callers may make the daemon
// keep together is bounded by CallerBudget.
constexpr size_t scmMaxText = CallerBudget::scmMaxText;

// A connection of the daemon's own for one operation (calls to a peer),
// released on every path. Nothing is left to flush when it goes: every call
// has had its reply, and a flush of a connection that never came up would
// wait for it without a limit.
struct OwnBus {
    sd_bus* bus = nullptr;
    OwnBus() = default;
    OwnBus(const OwnBus&) = delete;
    OwnBus& operator=(const OwnBus&) = delete;
    ~OwnBus() { sd_bus_close_unref(bus); }
    // The system bus, or the user's bus when user is true.
    bool open(bool user = false) { return (user ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus)) >= 0; }
};

// How long a poll on the connection's descriptor may wait: limit, or less
// when the library has a deadline of its own (a pending call's timeout).
inline std::chrono::milliseconds pollWait(sd_bus* bus, std::chrono::milliseconds limit)
{
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &until) <= 0 || until == UINT64_MAX)
        return limit;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nowUs = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    const uint64_t leftMs = until > nowUs ? (until - nowUs + 999) / 1000 : 0;
    return leftMs < static_cast<uint64_t>(limit.count()) ? std::chrono::milliseconds(leftMs) : limit;
}

// A wait as poll() takes it: -1 (none) for the longest one.
inline int pollTimeout(std::chrono::milliseconds wait)
{
    return wait.count() >= INT_MAX ? -1 : static_cast<int>(wait.count());
}

// Runs a handler body; a thrown error becomes an error reply and a log line.
template <typename F>
int guarded(const char* where, sd_bus_error* err, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_ERROR << where << ": " << e.what() << "\n";
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, e.what());
    } catch (...) {
        LOG_ERROR << where << ": unknown error\n";
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "internal error");
    }
}

// False when text is within limit; else true, with the InvalidArgs error
// set and its (negative) result in r.
inline bool tooLong(const char* text, sd_bus_error* err, int& r, size_t limit = scmMaxText)
{
    if (!text || std::strlen(text) <= limit)
        return false;
    r = sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "text longer than %zu bytes", limit);
    return true;
}

// The reply to a change that would grow what callers made the daemon keep
// beyond the part of the budget it goes to: LimitsExceeded (nothing
// changed).
inline int overBudget(sd_bus_error* err, CallerBudget::PartE part)
{
    switch (part) {
    case CallerBudget::eCommonByRoot:
        return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "the texts callers may store together are limited to %zu bytes",
                                 CallerBudget::scmCommonBytes);
    case CallerBudget::eCommonByOthers:
        return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "the texts callers other than root may store together are limited to %zu bytes "
                                 "(all callers' to %zu bytes)",
                                 CallerBudget::scmOthersCommonBytes, CallerBudget::scmCommonBytes);
    case CallerBudget::eAddedByRoot:
    case CallerBudget::eAddedByOthers:
        break;
    }
    return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                             "the names and values of added variables are limited to %zu bytes",
                             CallerBudget::limit(part));
}

// The user and group the sender of m runs with (effective ids where the bus
// has them). The ids are the bus's own record of the sender's connection,
// not anything the sender says. False when the user cannot be had; gid is
// -1 when only the group is missing.
//
// The bus thread learns them before it dispatches a call (CallerGate asks
// the bus without waiting and holds the call until the answer is in), so
// they are read from the known callers (CallerIds). Asking the bus here is
// a round trip that blocks the calling thread: it is left to callers the
// gate did not see (another connection, a call made up by a test) and to
// one pushed out of the known callers meanwhile. False for a sender kept
// without a user (CallerGate: it left before the bus named it). The bus's record does not
// change while a connection lives, and the bus never gives a unique name
// twice (its id tells one bus from the next).
inline bool senderIds(sd_bus_message* m, uid_t& uid, gid_t& gid)
{
    const char* sender = sd_bus_message_get_sender(m);
    sd_id128_t busId{};
    const bool keyed = sender && sender[0] == ':' && sd_bus_get_bus_id(sd_bus_message_get_bus(m), &busId) >= 0;
    // A sender that left before the bus named it is kept without a user:
    // it runs with the least rights, and is not asked for again.
    if (keyed && CallerIds::find(busId, sender, uid, gid))
        return uid != static_cast<uid_t>(-1);
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID | SD_BUS_CREDS_EGID | SD_BUS_CREDS_GID,
                                  &creds) < 0)
        return false;
    if (sd_bus_creds_get_euid(creds, &uid) < 0 && sd_bus_creds_get_uid(creds, &uid) < 0)
        uid = static_cast<uid_t>(-1);
    if (sd_bus_creds_get_egid(creds, &gid) < 0 && sd_bus_creds_get_gid(creds, &gid) < 0)
        gid = static_cast<gid_t>(-1);
    sd_bus_creds_unref(creds);
    if (uid == static_cast<uid_t>(-1))
        return false;
    if (keyed)
        CallerIds::record(busId, sender, uid, gid);
    return true;
}

// True when the sender of m runs with user id 0; false when that cannot be had.
inline bool callerIsRoot(sd_bus_message* m)
{
    uid_t uid;
    gid_t gid;
    return senderIds(m, uid, gid) && uid == 0;
}

} // namespace BusCall
