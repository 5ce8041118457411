// Helpers of the link tests: a private name space for shared memory and
// events, an in-memory serial backend, frames built with the simulated
// runtime's own coding, and the CPU time of a thread.
#pragma once

#include "serial/SerialException.h"
#include "serial/SerialIf.h"

#include <rtsim/Codec.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

// Waits for a forked child; its exit code (128 + signal), or -1 after the
// time-out (the child is then killed).
inline int reap(pid_t pid, int timeoutMs = 60000)
{
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::poll(nullptr, 0, 5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// One byte from a pipe within the time-out.
inline bool readByte(int fd, int timeoutMs = 20000)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1;
}

using Bytes = std::vector<unsigned char>;

// Gives the objects of one test their own names (the stand-in's
// VYX_NAME_PREFIX); set before any thread starts.
class VyxNames {
public:
    VyxNames()
    {
        static std::atomic<unsigned> counter{0};
        std::string prefix = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_";
        ::setenv("VYX_NAME_PREFIX", prefix.c_str(), 1);
    }
    ~VyxNames() { ::unsetenv("VYX_NAME_PREFIX"); }
};

// A backend in memory: reads hand out the pushed chunks one by one (a chunk
// longer than the read is split), writes are collected. Once closeWhenDrained
// is set, a read that finds nothing left throws and the backend reports
// itself closed, which ends SDataLink::read. With the gate closed it behaves
// like a full ring: a write that may not wait takes nothing, one that may
// waits until the gate opens. It counts the writes under way at once.
class FakeSerial : public SerialIf {
public:
    explicit FakeSerial(size_t capacity = 0) : SerialIf("FakeSerial"), capacity(capacity) {}

    int type() const override { return eSharedMemory; }
    void init(tInitParams*) override { open = true; }
    size_t readBlocking(unsigned char* buffer, size_t length, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !chunks.empty() || drained; });
        if (chunks.empty()) {
            if (drained) {
                open = false;
                throw SerialException("FakeSerial: drained");
            }
            return 0;
        }
        Bytes& c = chunks.front();
        size_t n = std::min(length, c.size());
        std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty())
            chunks.pop_front();
        return n;
    }
    size_t writeBlocking(const unsigned char* data, size_t length, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        maxWriters = std::max(maxWriters, ++writers);
        if (!gateOpen && timeoutMs > 0) {
            ++waiting;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [this] { return gateOpen; });
            --waiting;
        }
        size_t n = gateOpen ? length : 0;
        written.insert(written.end(), data, data + n);
        --writers;
        cv.notify_all();
        return n;
    }
    bool isOpen() const override { return open; }
    size_t receiveCapacity() const override { return capacity; }

    void push(const Bytes& chunk)
    {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.push_back(chunk);
        cv.notify_all();
    }
    void closeWhenDrained()
    {
        std::lock_guard<std::mutex> lock(mutex);
        drained = true;
        cv.notify_all();
    }
    Bytes output()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    void setGate(bool open)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = open;
        cv.notify_all();
    }
    // Writes waiting at the closed gate.
    int waitingWriters()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting;
    }
    // The most writes that were under way at the same time.
    int mostWritersAtOnce()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return maxWriters;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Bytes> chunks;
    Bytes written;
    bool drained = false;
    bool gateOpen = true;
    int writers = 0;
    int maxWriters = 0;
    int waiting = 0;
    std::atomic<bool> open{false};
    size_t capacity;
};

// The bytes on the wire for a data-link frame, coded by the simulated runtime.
inline Bytes wire(unsigned char header, const Bytes& payload) { return rtsim::wireFrame(header, payload); }

// The same with the CRC spoilt.
inline Bytes wireBadCrc(unsigned char header, const Bytes& payload)
{
    Bytes raw{header};
    raw.insert(raw.end(), payload.begin(), payload.end());
    uint16_t crc = rtsim::crc16(raw.data(), raw.size()) ^ 0x0001;
    raw.push_back(static_cast<unsigned char>(crc >> 8));
    raw.push_back(static_cast<unsigned char>(crc));
    Bytes w = rtsim::cobsEncode(raw);
    w.push_back(0);
    return w;
}

// The frames in a written byte stream, decoded by the simulated runtime.
inline std::vector<rtsim::Frame> framesIn(const Bytes& stream)
{
    std::vector<rtsim::Frame> out;
    size_t start = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == 0) {
            out.push_back(rtsim::parseWire(stream.data() + start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// CPU time a thread has used so far, in seconds.
inline double threadCpuSeconds(std::thread& t)
{
    clockid_t cid;
    if (::pthread_getcpuclockid(t.native_handle(), &cid) != 0)
        return -1;
    struct timespec ts;
    ::clock_gettime(cid, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs f when the scope ends, also when an assertion left it early (so that
// threads are woken and joined instead of aborting the test binary).
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally<F> finally(F f)
{
    return Finally<F>{f};
}

// Deterministic test bytes.
inline Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

} // namespace linktest
