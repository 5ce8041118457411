// The floors of a round trip over the shared-memory rings, between this
// process (the simulated runtime's end) and a forked peer:
// - a ping-pong on process-shared futex words, the wake mechanism the
//   link's events use, two wake-ups per round like a request and its reply;
// - the link round trip: the peer answers every request with its own
//   payload through the link daemon's data link (SDataLink over SerialShm);
// - a chain: the same round trip, with the peer doing a step of work given
//   to it (a bus call, say) a number of times before it answers, as the link
//   daemon does what a request asks before it answers.
// The shared memories get the names of VYX_NAME_PREFIX as it is set when the
// object is made.
#pragma once

#include <rtsim/Runtime.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

namespace bench {

class EchoPeer {
public:
    // One step of a chain, run in the peer's process (so that what it needs,
    // a bus connection say, is made there, after the fork): false when it
    // failed.
    using Step = std::function<bool()>;

    // Creates both memories and the runtime's event, then forks the peer,
    // which runs step for the chains.
    explicit EchoPeer(Step step = nullptr);
    // Stops the peer (killed when it does not answer the stop).
    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // The peer has set up its end of the link.
    bool waitForPeer();
    rtsim::Runtime& runtime() { return *rt; }

    // Rounds of the futex ping-pong, each timed (microseconds into us).
    bool pingPongRounds(long rounds, std::vector<double>& us);
    // Rounds of echoed requests with the payload's size, each timed; false
    // when one went unanswered or came back changed.
    bool echoRounds(std::vector<unsigned char>& payload, long rounds, std::vector<double>& us);
    // Rounds of a chain of steps (1 to 255) between request and answer (a
    // request of two bytes, as a register read), each timed; false when one
    // went unanswered or a step failed.
    bool chainRounds(int steps, long rounds, std::vector<double>& us);
    pid_t peerPid() const { return pid; }

private:
    struct PingPong {
        uint32_t ping;
        uint32_t pong;
    };
    static void eventSet(uint32_t* word);
    static void eventWait(uint32_t* word);
    static int peerMain(PingPong* pp, const Step& step);
    // One request, timed into us: false when it went unanswered or its
    // answer is not the request itself.
    bool echoed(const std::vector<unsigned char>& request, std::vector<double>& us);

    PingPong* pp = nullptr;
    std::unique_ptr<rtsim::Runtime> rt;
    pid_t pid = -1;
};

} // namespace bench
