// rtsim: the simulated real-time runtime on the command line.
//
//   rtsim [-s bytes] [-t ms] [-r retries] [-w ms] [-c address] [-k] [request ...]
//
// Creates the shared memories "ShmMelvokTerminal" and "ShmMelvokZr" and the
// event "ShmMelvokZr", prints "rtsim: ready", then sends each request (hex
// bytes, blanks allowed: "0009" or "00 09") as the requesting side and prints
// "reply: <hex>" or "no reply". Without requests on the command line (and
// without -c) it reads them from standard input, one per line (empty lines
// and lines starting with # are skipped). With -w it first waits until the link daemon has set
// up its end of the link. With -c it then sends the runtime's configuration
// sequence (its address, status 4, the current time, the apply request) and
// prints "configure <step>: <request> -> <reply>" with "ok" or the reply it
// expected. With -k it stays at the end, keeping the memories, until SIGTERM
// or SIGINT. Exit code 0 when every request got a reply (and every step of
// the sequence the reply it expected), 1 otherwise, 2 for a usage error.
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
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

void usage()
{
    std::cerr << "Usage: rtsim [-s bytes] [-t ms] [-r retries] [-w ms] [-c address] [-k] [request ...]\n"
                 "  -s, --size=bytes     size of each shared memory (default 4096)\n"
                 "  -t, --timeout=ms     time to wait for a reply before sending again (default 1000)\n"
                 "  -r, --retries=n      times a request is sent again (default 3)\n"
                 "  -w, --wait=ms        wait up to ms for the link daemon before the first request\n"
                 "  -c, --configure=addr send the configuration sequence (address, status 4, time, apply) first\n"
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

} // namespace

int main(int argc, char** argv)
{
    rtsim::Options opt;
    long timeoutMs = 1000;
    long retries = 3;
    long waitMs = 0;
    bool keep = false;
    std::string configAddress;
    static const option longOpts[] = {{"size", required_argument, nullptr, 's'},
                                      {"timeout", required_argument, nullptr, 't'},
                                      {"retries", required_argument, nullptr, 'r'},
                                      {"wait", required_argument, nullptr, 'w'},
                                      {"configure", required_argument, nullptr, 'c'},
                                      {"keep", no_argument, nullptr, 'k'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    long v;
    while ((c = getopt_long(argc, argv, "s:t:r:w:c:kh", longOpts, nullptr)) != -1) {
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
        if (!configAddress.empty()) {
            rtsim::ConfigSequence sequence;
            sequence.address = configAddress;
            for (const auto& step :
                 rtsim::configure(rt, sequence, std::chrono::milliseconds(timeoutMs), static_cast<int>(retries))) {
                std::cout << "configure " << step.name << ": " << rtsim::hex(step.request) << " -> "
                          << (step.reply ? rtsim::hex(*step.reply) : std::string("no reply"))
                          << (step.ok() ? " ok" : " (expected " + rtsim::hex(step.expected) + ")") << std::endl;
                if (!step.ok())
                    rc = 1;
            }
        }
        auto one = [&](const std::string& text) {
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
        } else if (configAddress.empty()) {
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
