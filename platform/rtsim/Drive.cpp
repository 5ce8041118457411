/*
 * Sends a repeatable stream of requests through a Runtime, one at a time, and counts what comes
 * back. The request follows from its index alone, while the seed fixes where faults are injected
 * and what they look like. The counters can live in a file mapped as shared memory, so that
 * another process can follow a run with readCounters. drive stores them one by one as it goes, so
 * a reader may see a request counted as sent but not yet as answered.
 */
#include "rtsim/Drive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rtsim {

namespace {

void put(uint64_t& field, uint64_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }
uint64_t get(const uint64_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
// The load and the store are two steps, so a counter may have only one writer; readers can look at
// any time.
void bump(uint64_t& field) { put(field, get(field) + 1); }

// splitmix64: a small generator whose sequence a seed fixes.
struct Rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// Without a zero inside, the bytes stay one run up to the zero that the caller appends.
Bytes nonZero(Rng& rng, size_t n)
{
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<uint8_t>(1 + rng.below(255));
    return b;
}

// One injection before a request; counted as garbage or as a corrupt frame.
void inject(Runtime& rt, Rng& rng, uint64_t index, DriveCounters& counters, std::chrono::milliseconds timeout)
{
    // Of ten draws, 0 to 3 give noise, 4 to 6 a spoilt CRC, 7 and 8 bad stuffing, and 9 the
    // overlong run.
    const unsigned kind = rng.below(10);
    Bytes wire;
    if (kind < 4) {
        // Bytes that are no frame at all.
        wire = nonZero(rng, 1 + rng.below(48));
        wire.push_back(0);
    } else if (kind < 7) {
        // A request with its CRC spoilt in one bit.
        Bytes raw{static_cast<uint8_t>(rt.sequence())};
        const Bytes payload = driveRequest(index + 1);
        raw.insert(raw.end(), payload.begin(), payload.end());
        // Flipping one of the 16 bits makes the CRC differ from the right one whatever the payload
        // is, so the frame surely fails the check.
        uint16_t crc = crc16(raw.data(), raw.size()) ^ static_cast<uint16_t>(1u << rng.below(16));
        raw.push_back(static_cast<uint8_t>(crc >> 8));
        raw.push_back(static_cast<uint8_t>(crc));
        wire = cobsEncode(raw);
        wire.push_back(0);
        rt.sendRaw(wire, timeout);
        bump(counters.corrupt);
        return;
    } else if (kind < 9) {
        // Stuffing that promises more bytes than the frame has.
        wire = {0x30, 0x11, 0x22, 0x00};
    } else {
        // A run longer than the ring: the link daemon must drop it.
        wire = nonZero(rng, static_cast<size_t>(rt.toLinuxDataSize()) * 2 + 17);
        wire.push_back(0);
    }
    rt.sendRaw(wire, timeout);
    bump(counters.garbage);
}

} // namespace

DriveCounters* mapCounters(const std::string& path, std::string* error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    void* p = MAP_FAILED;
    // Cutting the file to nothing first makes the new length read as zeros, so no count of an
    // earlier run survives.
    if (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, sizeof(DriveCounters)) == 0)
        p = ::mmap(nullptr, sizeof(DriveCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before the close, which could overwrite the reason for the failure.
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        if (error)
            *error = path + ": " + std::strerror(err);
        return nullptr;
    }
    auto* c = static_cast<DriveCounters*>(p);
    // Written last: readCounters refuses the file until this value is there.
    put(c->magic, DriveCounters::kMagic);
    return c;
}

DriveCounters readCounters(const std::string& path)
{
    DriveCounters c{};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return c;
    DriveCounters read{};
    // A missing or short file, or one without the magic value, gives the initial counters and not
    // an error.
    if (::pread(fd, &read, sizeof read, 0) == static_cast<ssize_t>(sizeof read) && read.magic == DriveCounters::kMagic)
        c = read;
    ::close(fd);
    return c;
}

// Every hundredth request (index 99, 199 and so on) is the costly one; the others repeat in a
// cycle of ten.
Bytes driveRequest(uint64_t index)
{
    namespace r = req;
    if (index % 100 == 99)
        return r::regRead(5); // processor load: one call of the daemon per core and one more
    switch (index % 10) {
    case 0:
        return r::regRead(0);
    case 1:
        return r::regRead(9); // brightness: one call
    case 2:
        return r::regRead(1);
    case 3:
        return r::regRead(6); // memory: one call
    case 4:
        return r::status(3);
    case 5:
        return r::regRead(7);
    case 6:
        return r::regWrite(3, r::text("drive"));
    case 7:
        return r::regRead(8);
    case 8:
        // The value changes from one cycle to the next and stays within 0 to 999: index 128 sends
        // 12, index 10008 starts again at 0.
        return r::setCfgLong("GifDelayMs", static_cast<int32_t>((index / 10) % 1000));
    default:
        return r::regRead(0);
    }
}

bool replyFits(const Bytes& request, const Bytes& reply)
{
    // The first byte of a reply must repeat the low four bits of the request's first byte.
    if (request.size() < 2 || reply.empty() || reply[0] != (request[0] & 0x0F))
        return false;
    if (request[0] != req::kRegRead)
        return reply.size() == 1;
    // The sizes include that first byte, so 2 means one byte of value and 3 means two.
    switch (request[1]) {
    case 0:
        return reply == Bytes{0x00, 0x00};
    case 1:
    case 8:
    case 9:
        return reply.size() == 2;
    case 6:
    case 7:
        return reply.size() == 3;
    case 5:
        return reply.size() >= 2;
    default:
        return true;
    }
}

void drive(Runtime& rt, const DriveOptions& options, DriveCounters& counters, const volatile std::sig_atomic_t* stop)
{
    Rng rng{options.seed};
    // The Runtime may have been used before; only the difference from this snapshot is reported.
    const Stats before = rt.stats();
    for (uint64_t i = 0; i < options.requests; ++i) {
        if (stop != nullptr && *stop)
            break;
        // The chance is in thousandths: 50 injects before about one request in twenty. With 0 no
        // random number is drawn.
        if (options.faultPermille > 0 && rng.below(1000) < options.faultPermille)
            inject(rt, rng, i, counters, options.timeout);
        const Bytes request = driveRequest(i);
        bump(counters.sent);
        auto reply = rt.request(request, options.timeout, options.retries);
        if (!reply)
            bump(counters.unanswered);
        else if (!replyFits(request, *reply)) {
            // The first few are shown: what came back for which request.
            if (get(counters.wrong) < 10)
                std::fprintf(stderr, "drive: request %llu (%s) got a reply that does not fit: %s (sequence %u)\n",
                             static_cast<unsigned long long>(i), hex(request).c_str(), hex(*reply).c_str(),
                             static_cast<unsigned>(rt.sequence()));
            bump(counters.wrong);
        }
        // A reply that does not fit counts here as well, so sent equals replied plus unanswered,
        // and wrong is a part of replied.
        if (reply)
            bump(counters.replied);
        put(counters.retransmits, rt.stats().retransmits - before.retransmits);
        put(counters.resets, rt.stats().resets - before.resets);
    }
}

} // namespace rtsim
