// panel_soak: the runtime's requests through melvok to tavrix for a long
// run, with faults at random: the runtime killed (SIGKILL) or ended cleanly
// and started again, garbage and corrupt frames in its ring, and the daemon
// killed and started again. Prints the resident memory and the open
// descriptors of each daemon after the warm-up and at the end, and the
// count of requests that got no reply once the link was back. Then eight
// callers of uid 65534 at full speed against the daemon's file worker, each
// alternating a plain read and a copy that fails at once, for a time: the
// daemon must stay on the bus and answer.
//
//   panel_soak [requests] [--seed n] [--injections permille] [--stress-seconds s]
//
// Run by scripts/soak, which builds it. Needs root (its own host name and
// mount namespace with tmpfs over /mnt and /dev/shm). Exit code 0 when no
// request went unanswered, every reply fit its request, the link daemon
// never ended, the user configuration file holds a saved state and the
// daemon came through the callers' stress on the bus and answering.
#include "PanelRig.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>

using paneltest::PanelRig;
using paneltest::ProcStats;
using namespace std::chrono_literals;

namespace {

enum class Fault { RuntimeKilled, RuntimeRestarted, DaemonKilled };

// Each runtime asks until the soak ends it (SIGTERM) once the requests of
// the run have their replies: every planned fault then finds it running.
constexpr uint64_t kEndless = 1000000000000;

struct Planned {
    uint64_t at; // after this many replies in all
    Fault what;
};

void usage()
{
    std::cerr << "usage: panel_soak [requests] [--seed n] [--injections permille] [--stress-seconds s]\n"
                 "  requests          requests of the run: the runtime is ended once that many had their reply (default 1000000)\n"
                 "  --seed            seed of the faults and injections (default: from the clock)\n"
                 "  --injections      chance per thousand of garbage or a corrupt frame before a request (default 5)\n"
                 "  --stress-seconds  length of the callers' stress on the file worker at the end (default 60)\n";
}

bool number(const char* text, uint64_t& out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        return false;
    out = v;
    return true;
}

std::string figures(const char* name, pid_t pid, const ProcStats& s)
{
    char line[160];
    std::snprintf(line, sizeof line, "%-7s pid %-7d RSS %7ld kB  descriptors %4d", name, static_cast<int>(pid),
                  s.rssKb, s.fds);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t requests = 1000000;
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000;
    uint64_t injections = 5;
    uint64_t stressSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--seed" || a == "--injections" || a == "--stress-seconds") && i + 1 < argc) {
            uint64_t& value = a == "--seed" ? seed : a == "--injections" ? injections : stressSeconds;
            if (!number(argv[++i], value) || injections > 1000 || stressSeconds > 24 * 3600) {
                usage();
                return 2;
            }
        } else if (!number(argv[i], requests) || requests == 0) {
            usage();
            return 2;
        }
    }
    // The daemon sets the host name; its files and the rings go to tmpfs.
    std::string err;
    if (::unshare(CLONE_NEWUTS) != 0 || !tvx::test::enterMountSandbox({"/mnt", "/dev/shm"}, &err)) {
        std::cerr << "panel_soak: needs root for its own namespaces: "
                  << (err.empty() ? std::strerror(errno) : err) << "\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // Faults at random points of the run: about one per 10,000 requests,
    // at least one of each kind, none in the last tenth (the end figures
    // are taken from a settled panel).
    std::mt19937_64 rng(seed);
    const uint64_t faults = std::max<uint64_t>(3, requests / 10000);
    std::uniform_int_distribution<uint64_t> when(requests / 20, requests * 9 / 10);
    std::vector<Planned> plan;
    for (uint64_t n = 0; n < faults; ++n)
        plan.push_back({when(rng), static_cast<Fault>(n % 3)});
    std::sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.at < b.at; });

    std::cout << "soak: " << requests << " requests of the runtime through melvok to tavrix; " << injections
              << " in 1000 follow garbage or a corrupt frame; " << faults << " faults; seed " << seed << std::endl;

    PanelRig rig;
    auto bail = [&](const std::string& what) {
        std::cout << "soak: FAILED: " << what << " " << rig.why() << "\n" << rig.diagnostics() << std::flush;
        return 1;
    };
    if (!rig.setUp() || !rig.startTavrix())
        return bail("the daemon did not start");
    if (!rig.startRuntime(kEndless, static_cast<unsigned>(injections), seed))
        return bail("the runtime did not start");
    if (!rig.startMelvok())
        return bail("the link daemon did not start");

    const uint64_t warmUp = std::min<uint64_t>(std::max<uint64_t>(requests / 50, 500), requests / 2);
    auto done = [&] {
        const rtsim::DriveCounters t = rig.totals();
        return t.replied + t.unanswered;
    };
    // The daemon's last instance is measured once it has served a warm-up
    // of its own.
    pid_t tavrixLast = -1;
    uint64_t tavrixLastStartedAt = 0;
    ProcStats tavrixLastWarm;
    auto sampleLast = [&] {
        if (tavrixLast > 0 && !tavrixLastWarm.alive && done() >= tavrixLastStartedAt + warmUp)
            tavrixLastWarm = paneltest::procStats(tavrixLast);
    };
    auto waitUntil = [&](uint64_t count) {
        while (done() < count && !rig.runtimeFinished() && !rig.melvokDied()) {
            sampleLast();
            std::this_thread::sleep_for(50ms); // progress poll
        }
    };

    waitUntil(warmUp);
    const pid_t melvok = rig.melvokPid();
    ProcStats tavrixStart = paneltest::procStats(rig.tavrixPid());
    const pid_t tavrixFirst = rig.tavrixPid();
    const ProcStats melvokStart = paneltest::procStats(melvok);
    std::cout << "soak: after " << done() << " requests (warm-up):\n  " << figures("tavrix", tavrixFirst, tavrixStart)
              << "\n  " << figures("melvok", melvok, melvokStart) << std::endl;

    unsigned killed = 0, restarted = 0, daemonRestarts = 0;
    uint64_t abandoned = 0; // requests that died with a killed runtime
    double slowestReturn = 0;
    bool failed = false;
    for (const Planned& f : plan) {
        waitUntil(f.at);
        if (rig.runtimeFinished() || rig.melvokDied())
            break;
        const auto started = std::chrono::steady_clock::now();
        switch (f.what) {
        case Fault::RuntimeKilled:
        case Fault::RuntimeRestarted: {
            const bool kill = f.what == Fault::RuntimeKilled;
            rig.stopRuntime(kill ? SIGKILL : SIGTERM);
            const rtsim::DriveCounters c = rig.runtimeCounters();
            abandoned += c.sent - c.replied - c.unanswered;
            ++(kill ? killed : restarted);
            if (!rig.startRuntime(kEndless, static_cast<unsigned>(injections), seed + killed + restarted)) {
                failed = true;
                std::cout << "soak: the runtime did not start again: " << rig.why() << std::endl;
            }
            break;
        }
        case Fault::DaemonKilled:
            rig.stopTavrix(SIGKILL);
            ++daemonRestarts;
            if (!rig.startTavrix()) {
                failed = true;
                std::cout << "soak: the daemon did not start again: " << rig.why() << std::endl;
            }
            tavrixLast = rig.tavrixPid();
            tavrixLastStartedAt = done();
            tavrixLastWarm = ProcStats();
            break;
        }
        if (failed)
            break;
        // The link is back once the runtime gets replies again.
        if (!rig.runtimeFinished() && !rig.waitForReplies(1, 120s)) {
            failed = true;
            std::cout << "soak: no reply within 120 s after the fault" << std::endl;
            break;
        }
        slowestReturn =
            std::max(slowestReturn, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    if (!failed)
        waitUntil(requests);
    // The runtime asks until it is told to end: one that ended by itself
    // failed.
    const bool runtimeEnded = rig.runtimeFinished();
    if (!runtimeEnded && !rig.stopRuntime(SIGTERM))
        failed = true;

    const ProcStats tavrixEnd = paneltest::procStats(rig.tavrixPid());
    const ProcStats melvokEnd = paneltest::procStats(melvok);
    const bool melvokDied = rig.melvokDied() || !melvokEnd.alive;
    std::cout << "soak: at the end, after " << done() << " requests:\n  "
              << figures("tavrix", rig.tavrixPid(), tavrixEnd) << "\n  " << figures("melvok", melvok, melvokEnd)
              << std::endl;
    if (tavrixLast > 0) {
        std::cout << "  (tavrix was killed and started again " << daemonRestarts << " times; its last instance ";
        if (tavrixLastWarm.alive)
            std::cout << "after its first " << warmUp << " requests:\n  " << figures("tavrix", tavrixLast, tavrixLastWarm)
                      << ")" << std::endl;
        else
            std::cout << "served fewer than " << warmUp << " requests)" << std::endl;
    }
    auto growth = [](const char* name, const ProcStats& from, const ProcStats& to, const char* over) {
        const long rss = to.rssKb - from.rssKb;
        const int fds = to.fds - from.fds;
        std::cout << "soak: " << name << " RSS " << (rss >= 0 ? "+" : "") << rss << " kB, descriptors "
                  << (fds >= 0 ? "+" : "") << fds << " " << over << std::endl;
    };
    growth("melvok", melvokStart, melvokEnd, "over the run");
    if (tavrixLast <= 0)
        growth("tavrix", tavrixStart, tavrixEnd, "over the run");
    else if (tavrixLastWarm.alive)
        growth("tavrix", tavrixLastWarm, tavrixEnd, "over its last instance");

    const rtsim::DriveCounters t = rig.totals();
    std::cout << "soak: faults: runtime killed " << killed << ", runtime ended cleanly and started again " << restarted
              << ", tavrix killed and started again " << daemonRestarts << "; garbage runs " << t.garbage
              << ", corrupt frames " << t.corrupt << "; slowest return of the link " << static_cast<int>(slowestReturn * 1000)
              << " ms" << std::endl;
    std::cout << "soak: requests sent " << t.sent << ", replied " << t.replied << " (" << t.retransmits
              << " sent again, " << t.resets << " after a reset of the link), died with a killed runtime " << abandoned
              << ", replies that did not fit " << t.wrong << std::endl;
    std::cout << "soak: requests with no reply once the link was back: " << t.unanswered << std::endl;

    const auto saved = paneltest::savedParameters(PanelRig::scmUserConfig);
    const bool configOk = saved.size() > 20 && saved.front().first == "Startmode";
    std::cout << "soak: user configuration " << (configOk ? "parses and holds " + std::to_string(saved.size()) + " parameters" : "BROKEN")
              << std::endl;

    // Callers of another user at full speed against the file worker, which
    // answers their calls beside the bus thread: the daemon stays on the bus
    // and answers throughout (each caller stops at its first call not
    // answered) and afterwards.
    bool stressOk = true;
    if (stressSeconds > 0 && rig.tavrixPid() > 0) {
        constexpr int kCallers = 8;
        std::cout << "soak: " << kCallers << " callers of uid 65534 against the file worker for " << stressSeconds
                  << " s" << std::endl;
        const tvx::test::WorkerStress stress =
            tvx::test::workerStress(65534, 65534, kCallers, UINT64_MAX,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(stressSeconds));
        const bool alive = paneltest::procStats(rig.tavrixPid()).alive;
        const bool named = tvx::test::nameHasOwner(true, "com.kestrova.tavrix");
        int32_t value = 0;
        const bool answers = rig.paramInt(22, value);
        std::cout << "soak: stress: " << stress.rounds << " rounds of two calls (" << stress.rounds / stressSeconds
                  << " a second); callers that met a wrong answer " << stress.failed
                  << (stress.failed ? " (first: " + stress.firstFault + ")" : std::string()) << "; tavrix "
                  << (alive ? "alive" : "GONE") << ", " << (named ? "owns its name" : "NOT ON THE BUS") << ", "
                  << (answers ? "answers" : "DOES NOT ANSWER") << std::endl;
        stressOk = stress.failed == 0 && alive && named && answers;
        if (!stressOk)
            std::cout << "soak: the daemon did not come through the callers' stress" << std::endl;
    }

    failed = failed || melvokDied || runtimeEnded || t.unanswered != 0 || t.wrong != 0 || !configOk ||
             done() < requests || !stressOk;
    if (melvokDied)
        std::cout << "soak: melvok ended during the run" << std::endl;
    if (runtimeEnded)
        std::cout << "soak: the runtime ended by itself" << std::endl;
    if (failed) {
        std::cout << "soak: FAILED\n" << rig.diagnostics() << std::flush;
        return 1;
    }
    std::cout << "soak: passed" << std::endl;
    return 0;
}
