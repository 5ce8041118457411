/*
 * Builds the byte strings of requests and runs the opening configuration sequence through a
 * Runtime. The builders only join bytes; configure lists its steps first and then sends them in
 * that order, keeping the expected and the received reply of each for the caller to compare.
 */
#include "rtsim/Requests.h"

#include <cstdio>
#include <ctime>

namespace rtsim {

namespace req {

// Numbers go lowest byte first, unlike the frame's CRC: 0x1234 becomes 34 12.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes u32(uint32_t v)
{
    Bytes b;
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

Bytes u64(uint64_t v)
{
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The closing zero is part of the argument, so "drive" takes six bytes.
Bytes text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes regWrite(uint8_t address, const Bytes& args) { return cat({{kRegWrite, address}, args}); }

Bytes method(uint8_t id, const Bytes& args) { return cat({{kMethodCall, id}, args}); }

} // namespace req

std::vector<ConfigStep> configure(Runtime& rt, const ConfigSequence& sequence, std::chrono::milliseconds timeout,
                                  int retries)
{
    std::vector<ConfigStep> steps;
    steps.push_back({"address", req::address(sequence.address), {}, {}});
    steps.push_back({"status", req::status(sequence.status), {}, {}});
    for (const auto& [key, value] : sequence.settings)
        steps.push_back({"set " + key, req::setCfgStr(key, value), {}, {}});
    if (sequence.sendTime) {
        // A time of 0 in the sequence means the clock of this machine, read before the first step
        // is sent.
        uint64_t now = sequence.time != 0 ? sequence.time : static_cast<uint64_t>(std::time(nullptr));
        steps.push_back({"time", req::setTime(now), {}, {}});
    }
    if (sequence.apply)
        steps.push_back({"apply", req::applyConfig(), {}, {}});
    // A step without an answer does not stop the later ones, and each step has its own time-out
    // and retries.
    for (ConfigStep& s : steps) {
        s.expected = req::ok(s.request);
        s.reply = rt.request(s.request, timeout, retries);
    }
    return steps;
}

std::string hex(const Bytes& bytes)
{
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

} // namespace rtsim
