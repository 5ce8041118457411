// Who calls the daemon, learnt before a call is dispatched, without the
// bus thread waiting for the bus.
//
// A filter on the daemon's connection holds each method call whose
// sender's ids are not known yet, asks the bus for them once per sender
// (GetConnectionCredentials, answered later, over a connection of its own
// so that the answer does not wait behind what the bus has queued for the
// daemon) and, when the answer is in,
// records them (CallerIds) and hands the held calls back to the library
// one at a time, in the order they came (a later call of the same sender
// waits behind them). The handlers then read the ids from CallerIds.
// Signals and the bus's own messages pass untouched.
//
// Each sender holds at most scmMaxHeld calls and scmMaxHeldBytes (its first
// call whatever its size, which the bus bounds); a call beyond them gets
// LimitsExceeded (or is dropped when it expects no reply). There is no
// bound over all senders, so that no caller's calls make another's fail:
// what waits is what reached the daemon during one round trip to the bus
// (and at most what the bus passes on of each sender's calls).
// A sender the bus cannot name gets an error reply for each held call
// (AccessDenied when the bus has no record of it, Failed otherwise), never
// a dispatch without its ids. A sender that leaves the bus frees its held
// calls (they are not carried out) and its entry in CallerIds.
//
// Bus thread only, under the bus lock (the filter and the callbacks run in
// the connection's dispatch).
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

class CallerGate {
public:
    static constexpr size_t scmMaxHeld = 64;
    static constexpr size_t scmMaxHeldBytes = 1024 * 1024;

    explicit CallerGate(sd_bus* bus);
    // Drops the held calls (no reply) and cancels the lookups.
    ~CallerGate();
    CallerGate(const CallerGate&) = delete;
    CallerGate& operator=(const CallerGate&) = delete;

    // Installs the filter and the match on senders that leave the bus.
    // Negative errno on failure.
    int install();
    // From now on the senders are asked for over lookups, a connection of
    // the daemon's own to the same bus (null: bus itself), whose answers do
    // not queue behind the calls the bus has for bus, however many callers
    // send. Lookups under way keep their connection.
    void useForLookups(sd_bus* lookups) { lookupBus = lookups; }

    // Calls held now (those handed back and not yet dispatched included),
    // and the senders that hold any or wait for their lookup.
    size_t heldCalls() const;
    size_t waitingSenders() const { return senders.size(); }

private:
    struct Sender {
        CallerGate* gate = nullptr;
        std::string name;
        // The held calls with the room each takes.
        std::deque<std::pair<sd_bus_message*, size_t>> held;
        // The room of the held calls and of the one handed back.
        size_t heldBytes = 0;
        sd_bus_slot* lookup = nullptr;
        // The call handed back to the library, known by its pointer when it
        // reaches the filter again (its reference is kept until then).
        sd_bus_message* releasing = nullptr;
        size_t releasingBytes = 0;
        // The sender left the bus while a call of it was handed back.
        bool gone = false;
    };

    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err);
    static int onLookup(sd_bus_message* reply, void* userdata, sd_bus_error* err);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* err);
    int filter(sd_bus_message* m);
    void lookupDone(Sender& s, sd_bus_message* reply);
    void nameLeft(const std::string& name);
    // Holds m behind the sender's other calls, or refuses it beyond the
    // sender's bounds.
    void hold(Sender& s, sd_bus_message* m);
    bool startLookup(Sender& s);
    // Hands the next held call back, or erases the sender when nothing is
    // left of it.
    void releaseNext(Sender& s);
    // Answers every held call with the error (none to calls that expect no
    // reply) and drops them.
    void refuseHeld(Sender& s, const char* error, const std::string& text);
    void erase(Sender& s);
    static void dropAll(Sender& s);

    sd_bus* bus;
    sd_bus* lookupBus = nullptr;
    sd_id128_t id{};
    sd_bus_slot* filterSlot = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Sender>> senders;
};
