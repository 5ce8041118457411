// Requests of the simulated runtime: the payloads of register reads,
// register writes and method calls (class, address or id, arguments;
// numbers little-endian, texts ended by a zero byte), and the configuration
// sequence the runtime sends once it runs: its address, its status, the
// time and the request to apply its configuration.
#pragma once

#include "rtsim/Runtime.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtsim {

using Bytes = std::vector<uint8_t>;

namespace req {

constexpr uint8_t kRegRead = 0;
constexpr uint8_t kRegWrite = 1;
constexpr uint8_t kMethodCall = 2;
constexpr uint8_t kFailed = 0x80;

// Register writes and methods of the configuration sequence.
constexpr uint8_t kRegWrStatus = 1;
constexpr uint8_t kRegWrAddress = 2;
constexpr uint8_t kMethodSetTime = 0;
constexpr uint8_t kMethodSetCfgStr = 1;
constexpr uint8_t kMethodSetCfgLong = 2;
constexpr uint8_t kMethodApplyConfig = 3;
// The status with which the runtime reports itself ready.
constexpr uint8_t kStatusReady = 4;

Bytes u16(uint16_t v);
Bytes u32(uint32_t v);
Bytes u64(uint64_t v);
// The bytes of the text and a zero.
Bytes text(const std::string& s);
Bytes cat(std::initializer_list<Bytes> parts);

inline Bytes regRead(uint8_t address) { return {kRegRead, address}; }
Bytes regWrite(uint8_t address, const Bytes& args = {});
Bytes method(uint8_t id, const Bytes& args = {});

inline Bytes status(uint8_t value) { return regWrite(kRegWrStatus, {value}); }
inline Bytes address(const std::string& a) { return regWrite(kRegWrAddress, text(a)); }
inline Bytes setTime(uint64_t seconds) { return method(kMethodSetTime, u64(seconds)); }
inline Bytes applyConfig() { return method(kMethodApplyConfig); }
inline Bytes setCfgStr(const std::string& key, const std::string& value)
{
    return method(kMethodSetCfgStr, cat({text(key), text(value)}));
}
inline Bytes setCfgLong(const std::string& key, int32_t value)
{
    return method(kMethodSetCfgLong, cat({text(key), u32(static_cast<uint32_t>(value))}));
}

// The success reply of a request's class (without data).
inline Bytes ok(const Bytes& request) { return {static_cast<uint8_t>(request.at(0) & 0x0F)}; }

} // namespace req

struct ConfigSequence {
    std::string address = "192.168.100.2";
    uint8_t status = req::kStatusReady;
    // Configuration texts of the runtime (method 1), sent after the status.
    std::vector<std::pair<std::string, std::string>> settings;
    uint64_t time = 0; // seconds since 1970; 0: the current time
    bool sendTime = true;
    bool apply = true;
};

// One request of the sequence with the reply it got and the one expected.
struct ConfigStep {
    std::string name; // "address", "status", "set <key>", "time", "apply"
    Bytes request;
    Bytes expected;
    std::optional<Bytes> reply;
    bool ok() const { return reply && *reply == expected; }
};

// Sends the sequence in this order: address, status, the settings, time,
// apply (time and apply as chosen). Every step is sent, also after a failed one.
std::vector<ConfigStep> configure(Runtime& rt, const ConfigSequence& sequence,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
                                  int retries = 3);

// Bytes as hex, "01 02 0A".
std::string hex(const Bytes& bytes);

} // namespace rtsim
