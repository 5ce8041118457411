// rtsim: the simulated real-time runtime on the command line.
//
//   rtsim [-s bytes] [-t ms] [-r retries] [-w ms] [-c address [-S key=value ...]]
//         [-n count [-f permille] [--seed n] [--counters file]] [-k] [request ...]
//
// Creates the shared memories "ShmMelvokTerminal" and "ShmMelvokZr" and the
// event "ShmMelvokZr", prints "rtsim: ready", then sends each request (hex
// bytes, blanks allowed: "0009" or "00 09") as the requesting side and prints
// "reply: <hex>" or "no reply". Without requests on the command line (and
// without -c or -n) it reads them from standard input, one per line (empty
// lines and lines starting with # are skipped). A request may also be the
// command "configure <address> [key=value ...]": the configuration sequence
// below with those settings. With -w it first waits until the link daemon
// has set up its end of the link. With -c it then sends the runtime's
// configuration sequence (its address, status 4, each -S setting as a
// configuration text, the current time, the apply request) and prints
// "configure <step>: <request> -> <reply>" with "ok" or the reply it
// expected. With -n it sends that many requests of a running runtime's mix,
// checks each reply, writes garbage or a corrupt frame before a request with
// the chance -f (per thousand), and prints "drive: ..." with its counts; with
// --counters the counts live in that file while it runs (readable by other
// processes, and after a kill). With -k it stays at the end, keeping the
// memories, until SIGTERM or SIGINT. Exit code 0 when every request got a
// reply that fits (and every step of the sequence the reply it expected), 1
// otherwise, 2 for a usage error.
#include "rtsim/Drive.h"
#include "rtsim/Requests.h"
#include "rtsim/Runtime.h"

#include <getopt.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

void usage()
{
    std::cerr << "Usage: rtsim [-s bytes] [-t ms] [-r retries] [-w ms] [-c address [-S key=value ...]]\n"
                 "             [-n count [-f permille] [--seed n] [--counters file]] [-k] [request ...]\n"
                 "  -s, --size=bytes     size of each shared memory (default 4096)\n"
                 "  -t, --timeout=ms     time to wait for a reply before sending again (default 1000)\n"
                 "  -r, --retries=n      times a request is sent again (default 3)\n"
                 "  -w, --wait=ms        wait up to ms for the link daemon before the first request\n"
                 "  -c, --configure=addr send the configuration sequence (address, status 4, time, apply) first\n"
                 "  -S, --set=key=value  a configuration text of the sequence (repeatable)\n"
                 "  -n, --drive=count    send that many requests of a running runtime, checking the replies\n"
                 "  -f, --faults=n       chance per thousand of garbage or a corrupt frame before a request\n"
                 "      --seed=n         seed of the injections (default 1)\n"
                 "      --counters=file  keep the counts of -n in that file\n"
                 "  -k, --keep           stay until SIGTERM after the requests\n";
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return high < 0 && !out.empty();
}

bool parseNumber(const char* text, long min, long max, long& out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parseSetting(const std::string& text, std::pair<std::string, std::string>& out)
{
    const size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos)
        return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

void printSteps(const std::vector<rtsim::ConfigStep>& steps, int& rc)
{
    for (const auto& step : steps) {
        std::cout << "configure " << step.name << ": " << rtsim::hex(step.request) << " -> "
                  << (step.reply ? rtsim::hex(*step.reply) : std::string("no reply"))
                  << (step.ok() ? " ok" : " (expected " + rtsim::hex(step.expected) + ")") << std::endl;
        if (!step.ok())
            rc = 1;
    }
}

void printDrive(const rtsim::DriveCounters& c)
{
    std::cout << "drive: sent " << c.sent << ", replied " << c.replied << ", unanswered " << c.unanswered
              << ", wrong " << c.wrong << ", retransmits " << c.retransmits << ", resets " << c.resets
              << ", garbage " << c.garbage << ", corrupt " << c.corrupt << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    rtsim::Options opt;
    long timeoutMs = 1000;
    long retries = 3;
    long waitMs = 0;
    bool keep = false;
    std::string configAddress;
    std::vector<std::pair<std::string, std::string>> settings;
    rtsim::DriveOptions driveOpt;
    bool driving = false;
    std::string countersPath;
    static const option longOpts[] = {{"size", required_argument, nullptr, 's'},
                                      {"timeout", required_argument, nullptr, 't'},
                                      {"retries", required_argument, nullptr, 'r'},
                                      {"wait", required_argument, nullptr, 'w'},
                                      {"configure", required_argument, nullptr, 'c'},
                                      {"keep", no_argument, nullptr, 'k'},
                                      {"set", required_argument, nullptr, 'S'},
                                      {"drive", required_argument, nullptr, 'n'},
                                      {"faults", required_argument, nullptr, 'f'},
                                      {"seed", required_argument, nullptr, 'e'},
                                      {"counters", required_argument, nullptr, 'o'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    long v;
    while ((c = getopt_long(argc, argv, "s:t:r:w:c:kS:n:f:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!parseNumber(optarg, 14, 64L * 1024 * 1024, v)) {
                std::cerr << "rtsim: bad size: " << optarg << "\n";
                return 2;
            }
            opt.toLinuxSize = opt.toRuntimeSize = static_cast<uint64_t>(v);
            break;
        case 't':
            if (!parseNumber(optarg, 1, 3600000, timeoutMs)) {
                std::cerr << "rtsim: bad time-out: " << optarg << "\n";
                return 2;
            }
            break;
        case 'r':
            if (!parseNumber(optarg, 0, 1000, retries)) {
                std::cerr << "rtsim: bad retry count: " << optarg << "\n";
                return 2;
            }
            break;
        case 'w':
            if (!parseNumber(optarg, 0, 3600000, waitMs)) {
                std::cerr << "rtsim: bad waiting time: " << optarg << "\n";
                return 2;
            }
            break;
        case 'c':
            configAddress = optarg;
            if (configAddress.empty() || configAddress.find('\0') != std::string::npos) {
                std::cerr << "rtsim: bad address: " << optarg << "\n";
                return 2;
            }
            break;
        case 'k':
            keep = true;
            break;
        case 'S': {
            std::pair<std::string, std::string> kv;
            if (!parseSetting(optarg, kv)) {
                std::cerr << "rtsim: bad setting (key=value): " << optarg << "\n";
                return 2;
            }
            settings.push_back(kv);
            break;
        }
        case 'n':
            if (!parseNumber(optarg, 0, 1000000000000L, v)) {
                std::cerr << "rtsim: bad request count: " << optarg << "\n";
                return 2;
            }
            driveOpt.requests = static_cast<uint64_t>(v);
            driving = true;
            break;
        case 'f':
            if (!parseNumber(optarg, 0, 1000, v)) {
                std::cerr << "rtsim: bad fault chance: " << optarg << "\n";
                return 2;
            }
            driveOpt.faultPermille = static_cast<unsigned>(v);
            break;
        case 'e':
            if (!parseNumber(optarg, 0, 0x7FFFFFFFFFFFFFFFL, v)) {
                std::cerr << "rtsim: bad seed: " << optarg << "\n";
                return 2;
            }
            driveOpt.seed = static_cast<uint64_t>(v);
            break;
        case 'o':
            countersPath = optarg;
            break;
        default:
            usage();
            return 2;
        }
    }

    // Without SA_RESTART, so that a signal also ends a read of standard input.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int rc = 0;
    try {
        rtsim::Runtime rt(opt);
        std::cout << "rtsim: ready" << std::endl;
        if (waitMs > 0 && !rt.waitForPeer(std::chrono::milliseconds(waitMs)))
            std::cerr << "rtsim: no link daemon within " << waitMs << " ms\n";
        auto configure = [&](const std::string& address, const std::vector<std::pair<std::string, std::string>>& kv) {
            rtsim::ConfigSequence sequence;
            sequence.address = address;
            sequence.settings = kv;
            printSteps(rtsim::configure(rt, sequence, std::chrono::milliseconds(timeoutMs), static_cast<int>(retries)),
                       rc);
        };
        if (!configAddress.empty())
            configure(configAddress, settings);
        if (driving) {
            rtsim::DriveCounters local{};
            rtsim::DriveCounters* counters = &local;
            if (!countersPath.empty()) {
                std::string why;
                counters = rtsim::mapCounters(countersPath, &why);
                if (counters == nullptr) {
                    std::cerr << "rtsim: cannot keep the counts: " << why << "\n";
                    return 1;
                }
            }
            driveOpt.timeout = std::chrono::milliseconds(timeoutMs);
            driveOpt.retries = static_cast<int>(retries);
            rtsim::drive(rt, driveOpt, *counters, &stopRequested);
            printDrive(*counters);
            if (counters->unanswered != 0 || counters->wrong != 0)
                rc = 1;
        }
        auto one = [&](const std::string& text) {
            std::istringstream words(text);
            std::string word;
            words >> word;
            if (word == "configure") {
                std::string address, setting;
                std::vector<std::pair<std::string, std::string>> kv;
                words >> address;
                bool good = !address.empty();
                while (good && words >> setting) {
                    kv.emplace_back();
                    good = parseSetting(setting, kv.back());
                }
                if (!good) {
                    std::cerr << "rtsim: bad request: " << text << "\n";
                    rc = 1;
                    return;
                }
                configure(address, kv);
                return;
            }
            std::vector<uint8_t> payload;
            if (!parseHex(text, payload)) {
                std::cerr << "rtsim: bad request: " << text << "\n";
                rc = 1;
                return;
            }
            auto r = rt.request(payload, std::chrono::milliseconds(timeoutMs), static_cast<int>(retries));
            if (r) {
                std::cout << "reply: " << rtsim::hex(*r) << std::endl;
            } else {
                std::cout << "no reply" << std::endl;
                rc = 1;
            }
        };
        if (optind < argc) {
            for (int i = optind; i < argc && !stopRequested; ++i)
                one(argv[i]);
        } else if (configAddress.empty() && !driving) {
            std::string line;
            while (!stopRequested && std::getline(std::cin, line)) {
                size_t first = line.find_first_not_of(" \t\r");
                if (first == std::string::npos || line[first] == '#')
                    continue;
                one(line);
            }
        }
        if (keep) {
            sigset_t block, old;
            sigemptyset(&block);
            sigaddset(&block, SIGTERM);
            sigaddset(&block, SIGINT);
            sigprocmask(SIG_BLOCK, &block, &old);
            while (!stopRequested)
                sigsuspend(&old);
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return rc;
}
