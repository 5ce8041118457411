// zent-sim: creates, populates and shows a simulated controller for the
// simulator build of the library (libzent-sim.so), and plays the real-time
// side of the claim handshake.
#include "Controller.h"
#include "Ioctl.h"
#include "SimBytes.h"
#include "SimPanels.h"
#include "SimSystem.h"
#include "SystemCommands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

using namespace zent::sim;

namespace {

// Printed to stdout on request and to stderr after a usage error. The ranges given here are
// repeated by hand as limits in run(), so a changed limit or option has to be changed in both
// places.
const char* kUsage =
    "usage: zent-sim [-n NAME] COMMAND [ARGUMENTS]\n"
    "  The simulated controller is the shared memory NAME (default: $ZENT_SIM, else /kvrzent-sim).\n"
    "  create [--device-id N] [--hypervisor]    a fresh controller (device id 14 unless given)\n"
    "  set REG VALUE                            controller register (32 bits)\n"
    "  get REG\n"
    "  set-panel PANEL REG VALUE                register of a panel (shown while register 95 selects it)\n"
    "  answer CMD INDEX P1 P2 HEX [ERRNO]       stored answer of a command (HEX: bytes, e.g. 0a0b0c); command 32\n"
    "                                           writes its memory at 16 * INDEX\n"
    "  panel PANEL [OPTIONS]                    a remote panel behind a display link, with its modules:\n"
    "                                           --modules LIST (module numbers 0-4, e.g. 0,1,2; none),\n"
    "                                           --temperature C, --fan-rpm N, --brightness N (255: none),\n"
    "                                           --chip ID, --chip-revision N, --link-code TEXT, --link-down\n"
    "  module-answer PANEL CMD INDEX P1 P2 HEX [ERRNO]  stored answer of a module command of a panel\n"
    "  system [OPTIONS]                         the controller's own values and its system modules:\n"
    "                                           --modules LIST (module numbers 0-15, e.g. 0,2,8; none),\n"
    "                                           --temperature C, --alarm, --serial N, --factory-mode 0-3,\n"
    "                                           --update-mode, --watchdog-request, --supply W0,W1,W2,\n"
    "                                           --flag-a, --flag-b (module 0 flags of a panel PC)\n"
    "  system-module MODULE [OPTIONS]           one system module: --index N, --code TEXT, --version N\n"
    "                                           (major * 100 + minor), --temperature C, --fan-rpm N,\n"
    "                                           --bad-crc\n"
    "  remove-system-module MODULE              the module stops answering\n"
    "  fault REQUEST KEY ERRNO COUNT [INDEX]    the next COUNT matching ioctls fail with ERRNO;\n"
    "                                           REQUEST any, read8, write8, read32, write32, cmdread,\n"
    "                                           cmdwrite, cmdread256, cmdwrite256; KEY register or command, -1 any\n"
    "  busy CMD COUNT                           the next COUNT accesses of the command answer EBUSY\n"
    "  clear-faults\n"
    "  rt take|release|hold|free                the real-time side's claim (hold: never give it back)\n"
    "  peer [--hold-us N] [--gap-us N]          the real-time side, until SIGINT or SIGTERM\n"
    "  dump                                     registers, panel registers, commands, memory and flash,\n"
    "                                           faults, claim state\n"
    "  log [N]                                  the last N ioctls (default 20)\n"
    "  remove\n";

// Set by the signal handler and polled by the peer loop. volatile sig_atomic_t is the type the
// language lets a handler write while normal code reads it.
volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag, because printing or releasing the claim is not allowed in a signal handler.
// The peer loop does both once it sees the flag.
void onStop(int)
{
    stopRequested = 1;
}

// Ends the process with status 2, while failures of a well-formed command give 1. Being noreturn,
// it lets the parsers call it without a return value. std::exit does not unwind the stack, so
// destructors of the callers' locals do not run.
[[noreturn]] void usageError(const std::string& what)
{
    std::fprintf(stderr, "zent-sim: %s\n%s", what.c_str(), kUsage);
    std::exit(2);
}

// Parses a whole argument as an unsigned number of at most max, or ends the program. A null text
// counts as a missing argument, so callers pass arg(k) without checking it. Base 0 takes decimal,
// 0x hex and leading-zero octal: "16" and "0x10" both give 16, but "010" gives 8.
unsigned long number(const char* text, unsigned long max, const char* what)
{
    if (!text)
        usageError(std::string("missing ") + what);
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // errno catches overflow, end == text a text without digits, and *end trailing characters as
    // in "12x". The minus sign needs its own test because strtoul accepts it and wraps the result
    // to a large positive value.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max)
        usageError(std::string("bad ") + what + " '" + text + "'");
    return v;
}

// The signed counterpart of number(), with the same syntax and the same exit on bad input. It
// serves arguments where a negative value has a meaning: -1 as "any" in a fault, and module
// temperatures below zero.
long signedNumber(const char* text, long min, long max, const char* what)
{
    if (!text)
        usageError(std::string("missing ") + what);
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        usageError(std::string("bad ") + what + " '" + text + "'");
    return v;
}

// Turns pairs of hex digits into bytes, first pair first: "0a0b0c" gives 0x0a, 0x0b, 0x0c. A
// single "-" stands for an answer without data. The limit of 512 digits is 256 bytes.
std::vector<uint8_t> hexBytes(const char* text)
{
    if (!text)
        usageError("missing data");
    std::string s(text);
    if (s == "-")
        return {};
    if (s.size() % 2 != 0 || s.size() > 512)
        usageError("data must be an even number of hex digits, at most 256 bytes");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        // strtoul skips leading blanks and accepts a sign, so " 5" or "+5" would pass as a byte
        // without the test of the first character. A bad second character stops the conversion
        // early and shows up in *end. The cast matters because isxdigit is undefined for negative
        // char values.
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            usageError("bad hex data '" + s + "'");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Gives the caller ownership of an attached controller that is never null. When attach fails, the
// reason printed comes from errno, so nothing that could change errno may be put between the two.
std::unique_ptr<Controller> attachOrDie(const std::string& name)
{
    auto c = Controller::attach(name);
    if (!c) {
        std::fprintf(stderr, "zent-sim: no simulated controller %s: %s\n", name.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return c;
}

void sleepUs(unsigned long us)
{
    // Splits the time because nanosleep refuses a nanosecond part of a full second or more:
    // 1500000 us becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr); // a stop signal ends it early
}

// The list of module numbers "0,2,8" (each at most max), or "none".
uint32_t moduleList(const char* v, unsigned max)
{
    // Bit n of the mask stands for module n, so "0,2,8" gives 0x105. A repeated number sets the
    // same bit again and does no harm. max has to stay below 32 for the shift to be defined.
    uint32_t mask = 0;
    std::string list = v;
    if (list == "none")
        return 0;
    size_t start = 0;
    // The bound includes list.size() so that the empty item after a trailing comma, as in "0,",
    // still reaches number() and is refused. With a plain less-than it would be dropped silently.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        mask |= 1u << number(item.c_str(), max, "module number");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return mask;
}

void dumpSystem(const Model& m)
{
    using namespace zent::syscmd;
    // Bits 16 to 22 hold the temperature and bit 23 the alarm. For example 0x00AD0000 has 0xAD in
    // that byte, which prints as 45 C with the alarm.
    const uint32_t r40 = m.registers[kTemperatureRegister];
    std::printf("controller values: temperature %u C%s, factory mode %u, update mode %s, watchdog toggle %s\n",
                r40 >> 16 & 0x7F, (r40 >> 23 & 1) ? " (alarm)" : "", m.registers[kFactoryModeRegister] & 0xFF,
                (m.registers[kUpdateModeRegister] & kUpdateModeBit) ? "on" : "off",
                (m.registers[kWatchdogRegister] & kWatchdogToggleBit) ? "requested" : "not requested");
    std::printf("  CPU resets %llu, mode settings written %llu\n", (unsigned long long)m.cpuResets,
                (unsigned long long)m.settingWrites);
    std::printf("system modules:\n");
    for (uint32_t i = 0; i < m.commandCount; ++i) {
        const CommandEntry& e = m.commands[i];
        // The length test keeps the reads below inside the stored answer: four bytes of code, four
        // of version, a counter at offset 8, and a checksum over all 16 bytes.
        if (!e.used || e.command != kModuleVersion || e.length < 16)
            continue;
        // The checksum runs over the full block and a result of zero counts as intact, so no
        // separate comparison with a stored value is needed.
        const bool crcOk = simCrc16(e.data, 16) == 0;
        // The precision in %.4s bounds the read, since code and version sit next to each other
        // without a terminating zero. p1 is compared with kSystemModules before it indexes
        // systemDataUsed, because a stored answer can carry any 8-bit p1. The data block is
        // mentioned at index 0 only.
        std::printf("  module %u index %u: code %.4s version %.4s counter %u%s%s\n", e.p1, e.p2,
                    reinterpret_cast<const char*>(e.data), reinterpret_cast<const char*>(e.data + 4),
                    zent::sim::littleU32(e.data + 8),
                    crcOk ? "" : " (bad CRC)", e.p1 < zent::sim::kSystemModules && m.systemDataUsed[e.p1] && e.p2 == 0
                                                   ? ", data block"
                                                   : "");
    }
}

// The memory behind the block streams that has been written.
void dumpMemory(const Model& m)
{
    std::printf("memory behind the block streams (%u of %u sectors of 64 KiB used):\n", m.poolUsed, kPoolSectors);
    for (const MemorySpace& s : m.spaces) {
        if (!s.used)
            continue;
        // A non-zero entry marks a sector that has memory assigned, so the count shows how much of
        // the pool this space takes up.
        uint32_t sectors = 0;
        for (uint16_t k : s.sectors)
            sectors += k != 0;
        // The meaning of a and b depends on the kind: p1 and p2 for block streams, panel and
        // module for panel flash. Controller flash uses neither in the output. A new kind would be
        // printed as panel flash unless it gets its own branch.
        if (s.kind == kSpaceBlocks)
            std::printf("  command 32 p1 %u p2 %u", s.a, s.b);
        else if (s.kind == kSpaceControllerFlash)
            std::printf("  controller flash");
        else
            std::printf("  panel %u module %u flash", s.a, s.b);
        std::printf(": %llu bytes written, %u sectors, %llu erases\n", (unsigned long long)s.written, sectors,
                    (unsigned long long)s.erases);
    }
}

// Prints the whole state from inside one inspect() callback, so each section works on the model
// reference handed to it. Values that are zero, unused or spent are mostly left out to keep the
// output short.
void dump(Controller& c)
{
    c.inspect([&](const Model& m) {
        std::printf("simulated controller %s (model version %u)\n", c.name().c_str(), m.version);
        std::printf("registers (non-zero):\n");
        for (uint32_t r = 0; r < kRegisters; ++r) {
            // banked is a bitmap with one bit per register: register 95 is bit 7 of byte 11.
            // Banked registers are skipped here, and their values appear per panel in the next
            // section.
            bool isBanked = m.banked[r / 8] >> (r % 8) & 1;
            if (m.registers[r] && !isBanked)
                std::printf("  0x%02x (%u) = 0x%08x\n", r, r, m.registers[r]);
        }
        // The low four bits of the select register are the panel number.
        std::printf("panel registers (non-zero; selected panel %u):\n", m.registers[kPanelSelectRegister] & 0x0F);
        for (uint32_t p = 0; p < kPanels; ++p)
            for (uint32_t r = 0; r < kRegisters; ++r)
                if (m.panelRegisters[p][r])
                    std::printf("  panel %u 0x%02x = 0x%08x\n", p, r, m.panelRegisters[p][r]);
        std::printf("commands (%u stored):\n", m.commandCount);
        for (uint32_t i = 0; i < m.commandCount; ++i) {
            const CommandEntry& e = m.commands[i];
            std::printf("  command %u index 0x%04x p1 %u p2 %u: %u bytes", e.command, e.index, e.p1, e.p2, e.length);
            // At most 32 bytes of an answer are shown, and the dots after them tell that more are
            // stored.
            for (uint32_t k = 0; k < e.length && k < 32; ++k)
                std::printf(" %02x", e.data[k]);
            if (e.length > 32)
                std::printf(" ...");
            if (e.error)
                std::printf(" (answers errno %d)", e.error);
            std::printf("\n");
        }
        dumpMemory(m);
        // A value of kPanels or above means that no panel has been chosen, so it must not be used
        // as an index.
        if (m.chosenPanel < kPanels)
            std::printf("panel chosen for module commands: %u (%llu choices)\n", m.chosenPanel,
                        (unsigned long long)m.chooses);
        else
            std::printf("panel chosen for module commands: none\n");
        for (uint32_t p = 0; p < kPanels; ++p) {
            uint32_t answers = 0;
            // The condition is 0 or 1, so the sum counts the used answers that belong to this
            // panel.
            for (uint32_t i = 0; i < m.moduleCount; ++i)
                answers += m.modules[i].used && m.modules[i].panel == p;
            bool data = false;
            for (uint32_t k = 0; k < kPanelModules; ++k)
                data |= m.moduleDataUsed[p][k] != 0;
            // A panel is listed when it has either answers or module data, so one with data alone
            // still appears, with 0 module answers.
            if (!answers && !data)
                continue;
            std::printf("  panel %u: %u module answers\n", p, answers);
            for (uint32_t i = 0; i < m.moduleCount; ++i) {
                const ModuleEntry& e = m.modules[i];
                // Command 122 answers start with a four-character code followed by a
                // four-character version, hence the minimum of 8 bytes before both are printed.
                if (e.used && e.panel == p && e.command == 122 && e.length >= 8)
                    std::printf("    module %u: code %.4s version %.4s\n", e.p1, reinterpret_cast<const char*>(e.data),
                                reinterpret_cast<const char*>(e.data + 4));
            }
            for (uint32_t k = 0; k < kPanelModules; ++k)
                if (m.moduleDataUsed[p][k])
                    std::printf("    module %u data: %02x %02x %02x %02x %02x %02x %02x %02x ...\n", k,
                                m.moduleData[p][k][0], m.moduleData[p][k][1], m.moduleData[p][k][2],
                                m.moduleData[p][k][3], m.moduleData[p][k][4], m.moduleData[p][k][5],
                                m.moduleData[p][k][6], m.moduleData[p][k][7]);
        }
        for (uint32_t p = 0; p < kPanels; ++p)
            for (uint32_t layer = 0; layer < kLedLayers; ++layer) {
                // Layers without a single lit bit are skipped, so a panel with all LEDs off prints
                // nothing here.
                bool any = false;
                for (uint32_t b = 0; b < kLedBytes; ++b)
                    any |= m.leds[p][layer][b] != 0;
                if (!any)
                    continue;
                std::printf("  panel %u LED layer %u:", p, layer);
                for (uint32_t b = 0; b < kLedBytes; ++b)
                    std::printf(" %02x", m.leds[p][layer][b]);
                std::printf("\n");
            }
        dumpSystem(m);
        std::printf("faults:\n");
        // A fault whose count has run down to zero no longer applies and is left out.
        for (const Fault& f : m.faults)
            if (f.remaining)
                std::printf("  %s key %d index %d: errno %d for the next %u\n", requestName(f.request).c_str(), f.key,
                            f.index, f.error, f.remaining);
        const Arbitration& a = m.arbitration;
        // The hypervisor is recognised by the value 4 in bits 4 to 7 of the claim register, so
        // 0x40 and 0x41 both print "yes".
        bool hv = (m.registers[kClaimRegister] >> 4 & 0x0F) == 4;
        std::printf("claim: hypervisor %s, register 0xe0 = 0x%02x, Linux holder %s, real-time side %s\n",
                    hv ? "yes" : "no", m.registers[kClaimRegister] & 0xFF, a.ownerPid ? "yes" : "none",
                    a.realTimeHolds ? (a.realTimeForever ? "holds (for good)" : "holds") : "free");
        std::printf("  claims %llu, granted %llu, refused %llu, released %llu, real-time takes %llu, violations %llu\n",
                    (unsigned long long)a.claims, (unsigned long long)a.grants, (unsigned long long)a.refused,
                    (unsigned long long)a.releases, (unsigned long long)a.realTimeTakes,
                    (unsigned long long)a.violations);
        std::printf("ioctls: %llu\n", (unsigned long long)m.ioctls);
    });
}

// Prints the newest n entries, oldest of them first, with errors shown as number and text.
void printLog(Controller& c, size_t n)
{
    std::vector<LogEntry> log = c.log();
    // The comparison keeps the unsigned subtraction from wrapping when fewer than n entries exist.
    // With 25 entries and n = 20 the output starts at entry 5; with 8 entries it starts at 0.
    size_t first = log.size() > n ? log.size() - n : 0;
    for (size_t i = first; i < log.size(); ++i) {
        const LogEntry& e = log[i];
        std::string req = requestName(e.request);
        std::printf("#%llu pid %d fd %d %-11s", (unsigned long long)e.seq, e.pid, e.fd, req.c_str());
        // rfind with position 0 tests only the start of the name. Requests named cmd... carry
        // command fields, and the rest are printed as register accesses, so the names from
        // requestName decide the layout.
        if (req.rfind("cmd", 0) == 0) {
            std::printf(" command %u index 0x%04x p1 %u p2 %u length %u timeout %u", e.key, e.index, e.p1, e.p2,
                        e.length, e.timeout);
            if (e.length)
                std::printf(" data");
            // length is the size of the transfer, while the entry keeps no more than kLogData
            // bytes of it, so both limits are needed.
            for (uint32_t k = 0; k < e.length && k < kLogData; ++k)
                std::printf(" %02x", e.data[k]);
        } else {
            std::printf(" register 0x%02x value 0x%x (panel %u)", e.key, e.value, e.panel);
        }
        if (e.error)
            std::printf(" -> errno %d (%s)", e.error, std::strerror(e.error));
        std::printf("\n");
    }
}

// Parses the command line, carries out one command and returns the exit status: 0 when done, 1
// when the command failed, 2 for a missing command. Wrong arguments do not return here but leave
// through usageError(). The -n option is recognised only in front of the command.
int run(int argc, char** argv)
{
    int i = 1;
    const char* name = nullptr;
    if (i < argc && std::strcmp(argv[i], "-n") == 0) {
        if (i + 1 >= argc)
            usageError("-n needs a name");
        name = argv[i + 1];
        i += 2;
    }
    // Help that was asked for goes to stdout with status 0. A missing command prints the same text
    // to stderr with status 2, so scripts notice it.
    if (i >= argc || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
        std::fputs(kUsage, i >= argc ? stderr : stdout);
        return i >= argc ? 2 : 0;
    }
    const std::string model = modelName(name);
    // After this i points at the first argument of the command, and arg() and noMore() count from
    // there. Branches that advance i in their own option loop also shift what arg() would return.
    const std::string cmd = argv[i++];
    // Gives null past the end, which number(), signedNumber() and hexBytes() report as a missing
    // argument.
    auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : nullptr; };
    // Refuses surplus arguments only; missing ones are found when they are parsed.
    auto noMore = [&](int used) {
        if (i + used < argc)
            usageError("too many arguments for " + cmd);
    };

    // create and remove come before attachOrDie() because neither needs a controller that can be
    // attached.
    if (cmd == "create") {
        CreateOptions o;
        for (; i < argc; ++i) {
            // An option given last without its value fails the i + 1 test and ends up as an
            // unknown option.
            if (std::strcmp(argv[i], "--device-id") == 0 && i + 1 < argc)
                o.deviceId = static_cast<uint8_t>(number(argv[++i], 255, "device id"));
            else if (std::strcmp(argv[i], "--hypervisor") == 0)
                o.hypervisor = true;
            else
                usageError(std::string("unknown option ") + argv[i]);
        }
        Controller::create(model, o);
        std::printf("created simulated controller %s: device id %u, %s\n", model.c_str(), o.deviceId,
                    o.hypervisor ? "with hypervisor" : "without hypervisor");
        return 0;
    }
    if (cmd == "remove") {
        noMore(0);
        if (!Controller::remove(model)) {
            std::fprintf(stderr, "zent-sim: cannot remove %s: %s\n", model.c_str(), std::strerror(errno));
            return 1;
        }
        return 0;
    }
    // The commands from here on need an existing controller. A misspelt command is therefore
    // reported only after attaching has succeeded.
    auto c = attachOrDie(model);
    if (cmd == "set") {
        noMore(2);
        c->setRegister(number(arg(0), kRegisters - 1, "register"), number(arg(1), 0xFFFFFFFF, "value"));
    } else if (cmd == "get") {
        noMore(1);
        uint32_t reg = number(arg(0), kRegisters - 1, "register");
        std::printf("0x%08x\n", c->getRegister(reg));
    } else if (cmd == "set-panel") {
        noMore(3);
        auto panel = static_cast<uint8_t>(number(arg(0), kPanels - 1, "panel"));
        c->setPanelRegister(panel, number(arg(1), kRegisters - 1, "register"), number(arg(2), 0xFFFFFFFF, "value"));
    } else if (cmd == "answer") {
        // The sixth argument, ERRNO, is optional, so the number allowed depends on whether it is
        // there.
        noMore(arg(5) ? 6 : 5);
        auto command = static_cast<uint8_t>(number(arg(0), 255, "command"));
        auto index = static_cast<uint16_t>(number(arg(1), 0xFFFF, "index"));
        auto p1 = static_cast<uint8_t>(number(arg(2), 255, "p1"));
        auto p2 = static_cast<uint8_t>(number(arg(3), 255, "p2"));
        std::vector<uint8_t> data = hexBytes(arg(4));
        int err = arg(5) ? static_cast<int>(number(arg(5), 4095, "errno")) : 0;
        // Command 32 writes memory instead of storing an answer, so there is no entry that could
        // hold an errno.
        if (command == 32 && err)
            usageError("command 32 is memory behind the block streams: no errno (see fault)");
        if (!c->setCommand(command, index, p1, p2, data, err)) {
            std::fprintf(stderr, "zent-sim: no room for another command answer\n");
            return 1;
        }
    } else if (cmd == "panel") {
        auto panel = static_cast<uint8_t>(number(arg(0), kPanels - 1, "panel"));
        PanelSetup setup;
        // Starts one past the panel number. The setup begins with its default values, and each
        // option replaces one of them.
        for (int k = i + 1; k < argc; ++k) {
            std::string o = argv[k];
            const char* v = k + 1 < argc ? argv[k + 1] : nullptr;
            // The only option without a value, so it has to be handled before the next argument is
            // demanded and skipped.
            if (o == "--link-down") {
                setup.linkUp = false;
                continue;
            }
            if (!v)
                usageError("option " + o + " needs a value");
            ++k;
            if (o == "--modules") {
                // Cleared first because the list replaces the default modules instead of adding to
                // them.
                setup.modules = 0;
                if (std::string(v) != "none") {
                    for (const char* t = v; *t; ++t) {
                        // A digit counts only when a comma or the end follows, so "12" is refused
                        // and not read as modules 1 and 2. "0,1,2" gives the mask 7.
                        if (*t >= '0' && *t <= '4' && (t[1] == ',' || t[1] == '\0'))
                            setup.modules |= static_cast<uint8_t>(1u << (*t - '0'));
                        else if (*t != ',' || t == v || t[1] == '\0')
                            usageError(std::string("bad module list '") + v + "'");
                    }
                }
            } else if (o == "--temperature") {
                setup.temperature = static_cast<uint8_t>(number(v, 150, "temperature"));
            } else if (o == "--fan-rpm") {
                setup.fanRpm = static_cast<uint16_t>(number(v, 16380, "fan speed"));
            } else if (o == "--brightness") {
                setup.brightness = static_cast<uint8_t>(number(v, 255, "brightness"));
            } else if (o == "--chip") {
                setup.chipId = static_cast<uint16_t>(number(v, 0xFFFF, "chip id"));
            } else if (o == "--chip-revision") {
                setup.chipRevision = static_cast<uint8_t>(number(v, 15, "chip revision"));
            } else if (o == "--link-code") {
                if (std::strlen(v) != 4)
                    usageError(std::string("link code '") + v + "' is not four characters");
                setup.linkCode = v;
            } else {
                usageError("unknown option " + o);
            }
        }
        // Called once after all options have been parsed, so a bad option ends the program before
        // the panel is changed.
        populatePanel(*c, panel, setup);
    } else if (cmd == "system") {
        SystemSetup setup;
        for (; i < argc; ++i) {
            std::string o = argv[i];
            // The options without a value are handled first, each with its own continue; what
            // remains below takes the next argument as its value.
            if (o == "--alarm") {
                setup.temperatureAlarm = true;
                continue;
            }
            if (o == "--update-mode") {
                setup.updateMode = true;
                continue;
            }
            if (o == "--watchdog-request") {
                setup.watchdogToggleRequest = true;
                continue;
            }
            if (o == "--flag-a" || o == "--flag-b") {
                (o == "--flag-a" ? setup.moduleFlagA : setup.moduleFlagB) = true;
                continue;
            }
            const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
            if (!v)
                usageError("option " + o + " needs a value");
            ++i;
            if (o == "--modules") {
                setup.modules = static_cast<uint16_t>(moduleList(v, kSystemModules - 1));
            } else if (o == "--temperature") {
                // 127 is the largest value that fits the seven temperature bits that dumpSystem()
                // reads back.
                setup.temperature = static_cast<int>(number(v, 127, "temperature"));
            } else if (o == "--serial") {
                setup.serialId = static_cast<uint32_t>(number(v, 0xFFFFFFFF, "serial id"));
            } else if (o == "--factory-mode") {
                setup.factoryMode = static_cast<uint8_t>(number(v, 3, "factory mode"));
            } else if (o == "--supply") {
                std::string list = v;
                // Finds the two commas that separate the words. For "100,200,300" a is 3 and b is
                // 7, so the middle word is three characters from position 4. Without a first comma
                // b is npos as well, and the test below refuses the list.
                size_t a = list.find(','), b = a == std::string::npos ? a : list.find(',', a + 1);
                if (a == std::string::npos || b == std::string::npos)
                    usageError("--supply needs three words W0,W1,W2");
                setup.supply[0] = static_cast<uint16_t>(number(list.substr(0, a).c_str(), 0xFFFF, "supply word"));
                setup.supply[1] =
                    static_cast<uint16_t>(number(list.substr(a + 1, b - a - 1).c_str(), 0xFFFF, "supply word"));
                // Takes everything after the second comma, so a fourth word makes number() fail on
                // text such as "3,4".
                setup.supply[2] = static_cast<uint16_t>(number(list.substr(b + 1).c_str(), 0xFFFF, "supply word"));
            } else {
                usageError("unknown option " + o);
            }
        }
        populateSystem(*c, setup);
    } else if (cmd == "system-module") {
        auto module = static_cast<uint8_t>(number(arg(0), kSystemModules - 1, "module"));
        SystemModuleSetup setup;
        uint8_t index = 0;
        for (int k = i + 1; k < argc; ++k) {
            std::string o = argv[k];
            if (o == "--bad-crc") {
                setup.badCrc = true;
                continue;
            }
            const char* v = k + 1 < argc ? argv[k + 1] : nullptr;
            if (!v)
                usageError("option " + o + " needs a value");
            ++k;
            if (o == "--index") {
                // Stays 0 when --index is not given.
                index = static_cast<uint8_t>(number(v, 3, "module index"));
            } else if (o == "--code") {
                if (std::strlen(v) != 4)
                    usageError(std::string("code '") + v + "' is not four characters");
                setup.code = v;
            } else if (o == "--version") {
                // Major times 100 plus minor, so 123 means 1.23, and the limit 9999 leaves two
                // digits for each part.
                setup.version = static_cast<uint16_t>(number(v, 9999, "version"));
            } else if (o == "--temperature") {
                setup.temperature = static_cast<int>(signedNumber(v, -40, 150, "temperature"));
            } else if (o == "--fan-rpm") {
                setup.fanRpm = static_cast<uint16_t>(number(v, 0xFFFF, "fan speed"));
            } else {
                usageError("unknown option " + o);
            }
        }
        populateSystemModule(*c, module, index, setup);
    } else if (cmd == "remove-system-module") {
        noMore(1);
        c->removeSystemModule(static_cast<uint8_t>(number(arg(0), kSystemModules - 1, "module")));
    } else if (cmd == "module-answer") {
        // Works like the answer command with the panel number in front, which moves every argument
        // up by one.
        noMore(arg(6) ? 7 : 6);
        auto panel = static_cast<uint8_t>(number(arg(0), kPanels - 1, "panel"));
        auto command = static_cast<uint8_t>(number(arg(1), 255, "command"));
        auto index = static_cast<uint16_t>(number(arg(2), 0xFFFF, "index"));
        auto p1 = static_cast<uint8_t>(number(arg(3), 255, "p1"));
        auto p2 = static_cast<uint8_t>(number(arg(4), 255, "p2"));
        std::vector<uint8_t> data = hexBytes(arg(5));
        int err = arg(6) ? static_cast<int>(number(arg(6), 4095, "errno")) : 0;
        if (!c->setModuleAnswer(panel, command, index, p1, p2, data, err)) {
            std::fprintf(stderr, "zent-sim: no room for another module answer\n");
            return 1;
        }
    } else if (cmd == "fault") {
        noMore(arg(4) ? 5 : 4);
        // A missing argument is replaced by an empty text so that no null pointer is passed on. An
        // unrecognised name gives an empty result, which has to be tested before it is
        // dereferenced further down.
        auto request = requestOfName(arg(0) ? arg(0) : "");
        if (!request)
            usageError(std::string("unknown request '") + (arg(0) ? arg(0) : "") + "'");
        auto key = static_cast<int32_t>(signedNumber(arg(1), -1, 0xFFFF, "key"));
        auto err = static_cast<int>(number(arg(2), 4095, "errno"));
        auto count = static_cast<uint32_t>(number(arg(3), 0xFFFFFFFF, "count"));
        // Without an index the fault gets -1, the same value a user can give explicitly for any
        // index.
        auto index = arg(4) ? static_cast<int32_t>(signedNumber(arg(4), -1, 0xFFFF, "index")) : -1;
        if (!c->failNext(*request, key, err, count, index)) {
            std::fprintf(stderr, "zent-sim: no room for another fault\n");
            return 1;
        }
    } else if (cmd == "busy") {
        noMore(2);
        auto command = static_cast<uint8_t>(number(arg(0), 255, "command"));
        if (!c->busyNext(command, static_cast<uint32_t>(number(arg(1), 0xFFFFFFFF, "count")))) {
            std::fprintf(stderr, "zent-sim: no room for another fault\n");
            return 1;
        }
    } else if (cmd == "clear-faults") {
        noMore(0);
        c->clearFaults();
    } else if (cmd == "rt") {
        noMore(1);
        // A missing word becomes an empty text, matches none of the four names and ends in the
        // usage message.
        std::string what = arg(0) ? arg(0) : "";
        if (what == "take") {
            // Taking the claim can fail because Linux holds it. This is reported once with status
            // 1 and not retried, unlike in the peer loop.
            if (!c->realTimeTake()) {
                std::fprintf(stderr, "zent-sim: Linux holds the controller\n");
                return 1;
            }
        } else if (what == "release") {
            c->realTimeRelease();
        } else if (what == "hold") {
            c->realTimeHoldForever(true);
        } else if (what == "free") {
            c->realTimeHoldForever(false);
        } else {
            usageError("rt needs take, release, hold or free");
        }
    } else if (cmd == "peer") {
        // With these defaults the real-time side holds the claim for 500 us and leaves it for 4500
        // us, about one take every 5 ms.
        unsigned long holdUs = 500, gapUs = 4500;
        for (; i < argc; ++i) {
            if (std::strcmp(argv[i], "--hold-us") == 0 && i + 1 < argc)
                holdUs = number(argv[++i], 10000000, "hold");
            else if (std::strcmp(argv[i], "--gap-us") == 0 && i + 1 < argc)
                gapUs = number(argv[++i], 10000000, "gap");
            else
                usageError(std::string("unknown option ") + argv[i]);
        }
        // The handlers are installed before the first take, so that a signal during the loop ends
        // it in order instead of killing the process while it holds the claim.
        struct sigaction sa {};
        sa.sa_handler = onStop;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        std::printf("zent-sim: real-time peer on %s (hold %lu us, gap %lu us)\n", model.c_str(), holdUs, gapUs);
        // Output to a pipe or file is buffered, so without the flush a script waiting for this
        // line would not see it while the loop runs.
        std::fflush(stdout);
        unsigned long long takes = 0;
        while (!stopRequested) {
            // When the claim cannot be taken the round is skipped and tried again after the gap;
            // only successful takes are counted.
            if (c->realTimeTake()) {
                ++takes;
                sleepUs(holdUs);
                // Nothing tests the stop flag between take and release, so a signal during the
                // hold shortens the sleep but the claim is still given back.
                c->realTimeRelease();
            }
            // Tested again so that a signal received during the hold does not cost another gap,
            // which can be up to 10 s.
            if (!stopRequested)
                sleepUs(gapUs);
        }
        std::printf("zent-sim: real-time peer stopped after %llu takes\n", takes);
    } else if (cmd == "dump") {
        noMore(0);
        dump(*c);
    } else if (cmd == "log") {
        noMore(arg(0) ? 1 : 0);
        // The count may not exceed kLogEntries. Asking for more entries than have been logged
        // simply prints them all.
        printLog(*c, arg(0) ? number(arg(0), kLogEntries, "count") : 20);
    } else {
        usageError("unknown command '" + cmd + "'");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Exceptions thrown below run() become a one-line message and status 1, where an uncaught one
    // would abort the process.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zent-sim: %s\n", e.what());
        return 1;
    }
}
