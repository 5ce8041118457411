// The floors of a round trip over the shared-memory rings, between this
// process (the simulated runtime's end) and a forked peer:
// - a ping-pong on process-shared futex words, the wake mechanism the
//   link's events use, two wake-ups per round like a request and its reply;
// - the link round trip: the peer answers every request with its own
//   payload through the link daemon's data link (SDataLink over SerialShm).
// The shared memories get the names of VYX_NAME_PREFIX as it is set when the
// object is made.
#pragma once

#include <rtsim/Runtime.h>

#include <sys/types.h>

#include <memory>
#include <vector>

namespace bench {

class EchoPeer {
public:
    // Creates both memories and the runtime's event, then forks the peer.
    EchoPeer();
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

private:
    struct PingPong {
        uint32_t ping;
        uint32_t pong;
    };
    static void eventSet(uint32_t* word);
    static void eventWait(uint32_t* word);
    static int peerMain(PingPong* pp);

    PingPong* pp = nullptr;
    std::unique_ptr<rtsim::Runtime> rt;
    pid_t pid = -1;
};

} // namespace bench
