// The data link's receive path fed from an in-memory backend: the input is
// cut into chunks (the first byte of each gives its length), the link reads
// them as the runtime's stream and answers every delivered request.
#include "frame/SDataLink.h"
#include "serial/SManager.h"
#include "serial/SerialException.h"
#include "serial/SerialIf.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

class ChunkSerial : public SerialIf {
public:
    ChunkSerial(const uint8_t* data, size_t size) : SerialIf("ChunkSerial"), data(data), size(size) {}
    int type() const override { return eSharedMemory; }
    void init(tInitParams*) override { open = true; }
    size_t readBlocking(unsigned char* buffer, size_t length, int) override
    {
        if (pos >= size) {
            open = false;
            throw SerialException("ChunkSerial: end of input");
        }
        size_t want = 1 + data[pos++] % 80; // at times longer than the reader's buffer
        size_t n = std::min({want, length, size - pos});
        std::memcpy(buffer, data + pos, n);
        pos += n;
        return n; // 0 now and then: a read that timed out
    }
    size_t writeBlocking(const unsigned char* bytes, size_t length, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The link writes whole frames: one delimiter, at the end.
        if (length == 0 || bytes[length - 1] != 0 || std::count(bytes, bytes + length, 0) != 1)
            __builtin_trap();
        return length;
    }
    bool isOpen() const override { return open; }
    size_t receiveCapacity() const override { return 100; }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    std::atomic<bool> open{false};
    std::mutex mutex;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SManager::registerSerialBackend(new ChunkSerial(data, size));
    {
        SDataLink link;
        if (!link.init())
            __builtin_trap();
        std::vector<unsigned char> payload;
        int delivered = 0;
        while (link.read(payload)) {
            if (payload.empty() || ++delivered > 10000)
                __builtin_trap();
            link.reply(new std::vector<unsigned char>(payload.begin(), payload.begin() + 1));
        }
    }
    SManager::registerSerialBackend(nullptr);
    return 0;
}
