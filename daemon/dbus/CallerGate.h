// Who calls the daemon, learnt before a call is dispatched, without the
// bus thread waiting for the bus; and each connection's calls taken one at
// a time, in the order sent.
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
// A call that comes while the bus is asked about senders whose first calls
// came before it waits until those lookups are answered and those first
// calls are handed back, whoever sent it (root included): a call comes
// after the first call of each connection the daemon did not know yet
// when it came, so that a value set by such a connection (a dbus-send
// without waiting for the reply) is what the next call of any connection
// reads. The lookups go over a connection of their own: this costs a
// call about one round trip to the bus, and one call of each sender it
// waits for (a sender's later calls wait in its own order). A call that
// comes while more than scmMaxLookupsAhead lookups are under way (a flood
// of new connections) does not wait for them, so that they never hold
// root's calls for long.
//
// A handler that answers its call later (the work runs on a worker) keeps
// it (deferred); until that very call is answered (answered, once its reply
// is sent) the sender's later calls are held the same way, so that each
// takes effect after the one before it and sees its result. The gate knows
// the kept calls themselves, not a count: a call let go twice, or one the
// gate never saw kept, changes nothing.
//
// What callers other than root can make the gate keep is bounded by the
// room their held calls take (the message and its values, counted once
// when held), not by their number, so that no ordinary burst is refused:
//   - the connections of one user other than root together scmMaxUserBytes,
//     and all such users together scmMaxOthersBytes;
//   - a connection the bus has not named yet scmMaxUnnamedBytes (its first
//     call whatever its size: the bus bounds that), counted for its user
//     once it is named.
// Beyond them a call gets LimitsExceeded (a call that expects no reply is
// dropped, with a log line). Root's calls are never refused: they wait in
// their order. The daemon's connection takes no file descriptors (it does
// not negotiate their passing, so the bus refuses a call that carries
// some), so that a held call never holds one.
//
// Every call the bus delivered is carried out once (or refused as above).
// A sender that leaves the bus keeps its held calls and its lookup: when
// the bus can no longer name it, its calls run as those of an unnamed
// caller (CallerIds without a user: not root, no group), never with more
// rights. A sender the bus cannot name for another reason while it is on
// the bus gets an error reply for each held call (AccessDenied when the bus
// named no user, Failed otherwise). Its entry in CallerIds goes once
// nothing of it is left. When the daemon stops, every call still held gets
// an error reply (refuseAll) before the connection closes.
//
// Bus thread only, under the bus lock (the filter and the callbacks run in
// the connection's dispatch); deferred and answered under the bus lock from
// any thread.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CallerGate {
public:
    // The bounds of what callers other than root make the gate keep (see
    // the class), and the room counted for a held call beside its values
    // (the message's header and the library's own parts: a call without
    // values takes about this much of the daemon's memory).
    static constexpr size_t scmMaxUserBytes = 8u << 20;
    static constexpr size_t scmMaxOthersBytes = 32u << 20;
    static constexpr size_t scmMaxUnnamedBytes = 4u << 20;
    static constexpr size_t scmCallOverhead = 1024;
    static constexpr size_t scmMaxLookupsAhead = 16;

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

    // The handler of call keeps it to answer it later: the sender's later
    // calls wait until answered(call). Calls of another connection are
    // let alone.
    void deferred(sd_bus_message* call);
    // A call kept by deferred was answered (or let go): the sender's next
    // call goes on. True when a held call was handed back to the library
    // (the bus thread must run its loop to dispatch it).
    bool answered(sd_bus_message* call);
    // The daemon stops: every held call (those handed back and not yet
    // dispatched included) gets the error reply (none when it expects no
    // reply), and nothing is held any more.
    void refuseAll(const char* error, const std::string& text);

    // Calls held now (those handed back and not yet dispatched included),
    // and the senders that hold any, wait for their lookup or for a call
    // answered later.
    size_t heldCalls() const;
    size_t waitingSenders() const { return senders.size(); }
    // The room the held calls of callers other than root take now: of the
    // user uid, and of all of them (named senders only).
    size_t userBytes(uid_t uid) const;
    size_t othersBytes() const { return othersHeld; }

private:
    struct Held {
        sd_bus_message* m = nullptr;
        size_t bytes = 0;   // the room it takes
        uint64_t arrival = 0; // its place among the calls as they came
        // It came while lookups of senders whose first calls came before
        // it were under way (not beyond scmMaxLookupsAhead of them): it
        // waits until those are answered.
        bool afterLookups = false;
    };
    struct Sender {
        CallerGate* gate = nullptr;
        std::string name;
        // The held calls, in order.
        std::deque<Held> held;
        // The room of the held calls and of the one handed back.
        size_t heldBytes = 0;
        sd_bus_slot* lookup = nullptr;
        // The arrival of the call it was looked up for, the key of its
        // lookup.
        uint64_t lookupKey = 0;
        // The arrival its first held call waits behind lookups with (the
        // key in behindLookups), 0 when it does not.
        uint64_t parkedAt = 0;
        // The call handed back to the library, known by its pointer when it
        // reaches the filter again (its reference is kept until then).
        Held releasing;
        // Its calls that are answered later, not answered yet.
        std::vector<sd_bus_message*> kept;
        // Named by the bus (uid), and so counted in its user's room unless
        // root.
        bool named = false;
        uid_t uid = static_cast<uid_t>(-1);
        // Named as root: its calls are never refused.
        bool root = false;
        // It left the bus: its ids are forgotten once nothing of it is left.
        bool left = false;
    };

    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err);
    static int onLookup(sd_bus_message* reply, void* userdata, sd_bus_error* err);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* err);
    int filter(sd_bus_message* m);
    void lookupDone(Sender& s, sd_bus_message* reply);
    void nameLeft(const std::string& name);
    // Holds m behind the sender's other calls, or refuses it beyond the
    // room its caller may take.
    void hold(Sender& s, sd_bus_message* m, uint64_t arrival, bool afterLookups);
    bool startLookup(Sender& s);
    // The lookup of s ended (answered or dropped).
    void lookupEnded(Sender& s);
    // Hands back the calls that waited for lookups now answered, in the
    // order they came.
    void releaseBehindLookups();
    // A lookup of a sender whose first call came before arrival is under
    // way.
    bool earlierLookup(uint64_t arrival) const { return !lookups.empty() && *lookups.begin() < arrival; }
    // The sender is named by the bus: from now on its held calls count in
    // its user's room (unless root).
    void name(Sender& s, uid_t uid);
    // The sender's calls run as an unnamed caller's: the bus cannot name
    // it any more.
    void unnamed(Sender& s);
    // Hands the next held call back unless a call of the sender is under
    // way (looked up, handed back or answered later) or the call waits
    // behind lookups; erases the sender when nothing is left of it. True
    // when a call was handed back.
    bool releaseNext(Sender& s);
    void unpark(Sender& s);
    // Answers every held call with the error (none to calls that expect no
    // reply) and drops them.
    void refuseHeld(Sender& s, const char* error, const std::string& text);
    void erase(Sender& s);
    Sender& entryOf(const std::string& name);
    // Counts h in (add) or out of the room of s and of its user.
    void count(Sender& s, const Held& h, bool add);
    void dropAll(Sender& s);
    // Forgets the ids of the senders that left and were erased: after the
    // dispatch of their last call, whose handler still read them.
    void forgetLeft();

    sd_bus* bus;
    sd_bus* lookupBus = nullptr;
    sd_id128_t id{};
    sd_bus_slot* filterSlot = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Sender>> senders;
    std::vector<std::string> leftNames;
    // Method calls counted as they come to the filter the first time.
    uint64_t arrivals = 0;
    // The arrivals of the calls the senders being looked up were looked up
    // for.
    std::set<uint64_t> lookups;
    // The senders whose next held call waits for earlier lookups, by that
    // call's arrival.
    std::map<uint64_t, std::string> behindLookups;
    // The room the held calls of named senders other than root take, per
    // user and in all.
    std::unordered_map<uid_t, size_t> heldByUser;
    size_t othersHeld = 0;
};
