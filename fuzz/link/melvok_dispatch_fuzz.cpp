// The link daemon's request handling on arbitrary requests, against a daemon
// client in memory whose values come from the input:
//   byte 0    bit 0 hypervisor system, bit 1 visualisation mode VNC, bit 2
//             ETHInternal "eth1", bit 3 UpdateTrigger 1
//   byte 1    temperature sensors, byte 2 cores
//   byte 3    n, then n bytes: the visualisation address (VisuURL)
//   the rest  requests, each a length byte and that many bytes
// Each request must get exactly one reply of its class (until the update
// method ends the loop), a failure reply must come without any call of
// the daemon for that request, and every text the daemon was given (the
// runtime's texts after the text rule) must be one a bus message takes.
#include "FakeTavrix.h"
#include "FuzzBus.h"

#include "app/Melvok.h"
#include "app/MelvokException.h"
#include "core/Utf8Text.h"
#include "dbus/SDBusApp.h"
#include "serial/SManager.h"
#include "serial/SerialIf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

// The outgoing ring in memory: the frames written, decoded (header, reply
// payload, CRC).
class ReplySink : public SerialIf {
public:
    ReplySink() : SerialIf("ReplySink") {}
    int type() const override { return eSharedMemory; }
    void init(tInitParams*) override { open = true; }
    size_t readBlocking(unsigned char*, size_t, int) override { return 0; }
    size_t writeBlocking(const unsigned char* data, size_t length, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.insert(bytes.end(), data, data + length);
        return length;
    }
    bool isOpen() const override { return open; }
    // The decoded frames written since the last call.
    std::vector<std::vector<unsigned char>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<unsigned char>> frames;
        std::vector<unsigned char> current;
        for (unsigned char b : bytes) {
            if (b != 0) {
                current.push_back(b);
                continue;
            }
            frames.push_back(decode(current));
            current.clear();
        }
        bytes.clear();
        return frames;
    }

private:
    static std::vector<unsigned char> decode(const std::vector<unsigned char>& in)
    {
        std::vector<unsigned char> out;
        size_t i = 0;
        while (i < in.size()) {
            unsigned code = in[i++];
            for (unsigned k = 1; k < code && i < in.size(); ++k)
                out.push_back(in[i++]);
            if (code != 0xFF && i < in.size())
                out.push_back(0);
        }
        return out;
    }
    std::mutex mutex;
    std::vector<unsigned char> bytes;
    bool open = false;
};

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

struct Process {
    Process()
    {
        // No bus: the boot-logo service, the idle screen and the user manager
        // cannot be reached, each call fails at once.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/melvok-fuzz", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/melvok-fuzz", 1);
        std::freopen("/dev/null", "w", stdout);
        std::cerr.rdbuf(&quiet);
        sink = new ReplySink();
        SManager::registerSerialBackend(sink);
        // One idle-screen client for the whole run: its delayed exits stay bounded.
        app = std::make_shared<SDBusApp>();
    }
    NullBuffer quiet;
    tvx::fuzz::MessageBus bus;
    ReplySink* sink = nullptr;
    std::shared_ptr<SDBusApp> app;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Process process;
    if (size < 4)
        return 0;
    auto daemon = std::make_shared<melvoktest::FakeTavrix>();
    daemon->setCfg("IsHypervisorSys", (data[0] & 1) ? "1" : "0");
    daemon->setCfg("VisuMode", (data[0] & 2) ? "VNC" : "Web");
    daemon->setCfg("ETHInternal", (data[0] & 4) ? "eth1" : "");
    daemon->setCfg("UpdateTrigger", (data[0] & 8) ? "1" : "0");
    daemon->setCfg("EthDev", "eth0");
    daemon->setParam(170, std::to_string(data[1]));
    daemon->setParam(161, std::to_string(data[2]));
    size_t pos = 4;
    const size_t urlLength = std::min<size_t>(data[3], size - pos);
    // The daemon hands out its texts as the bus takes them.
    daemon->setCfg("VisuURL", utf8OrLatin1(std::string(reinterpret_cast<const char*>(data + pos), urlLength)));
    pos += urlLength;

    process.sink->take();
    {
        Melvok melvok;
        melvok.init(daemon, process.app);
        if (!melvok.initLink())
            __builtin_trap();
        melvok.readDaemonCfg();
        const auto self = std::this_thread::get_id();
        while (pos < size) {
            const size_t declared = data[pos++];
            const size_t length = std::min(declared, size - pos);
            std::vector<unsigned char> payload(data + pos, data + pos + length);
            pos += length;
            if (payload.empty())
                continue; // the data link delivers none
            const size_t before = daemon->callCount(self);
            bool ended = false;
            try {
                melvok.parse(payload);
            } catch (const MelvokException& e) {
                ended = e.getCode() == 0;
            }
            const auto frames = process.sink->take();
            // Header, reply class byte, CRC.
            if (frames.size() != 1 || frames[0].size() < 4)
                __builtin_trap();
            const unsigned char answer = frames[0][1];
            if ((answer & 0x0F) != (payload[0] & 0x0F))
                __builtin_trap();
            if ((answer & 0x80) && daemon->callCount(self) != before)
                __builtin_trap();
            if (ended)
                break;
        }
    }
    // A call's line holds its texts as they went to the daemon.
    for (const std::string& call : daemon->calls())
        if (!process.bus.takes(call))
            __builtin_trap();
    return 0;
}
