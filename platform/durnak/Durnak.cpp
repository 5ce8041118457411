/*
 * Publishes key, LED and temperature states in shared memory and reads them back as one consistent
 * copy. Init maps the object, and each setter goes through change, which makes the sequence number
 * odd, edits the fields and makes it even again. readSnapshot works without a Durnak object: it
 * maps the memory read-only, copies it and accepts the copy only when the sequence was even before
 * and the same after. mtx orders the threads that share one Durnak; it does nothing for other
 * processes, which rely on the sequence number.
 */
#include "durnak/Durnak.h"
#include "durnak/DurnakReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace durnak {

std::string objectName(const std::string& name)
{
    // "panel" and "/panel" both give "/panel"; "/" alone, "a/b" and names longer than NAME_MAX
    // with the slash counted give the empty string.
    std::string n = (!name.empty() && name[0] == '/') ? name : "/" + name;
    if (n.size() < 2 || n.size() > NAME_MAX || n.find('/', 1) != std::string::npos)
        return std::string();
    return n;
}

// out is overwritten by each copy attempt, so after a false return it may hold a torn or foreign
// state and must not be used.
bool readSnapshot(const std::string& name, Shared& out, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const std::string n = objectName(name);
    if (n.empty())
        return fail("invalid name");
    int fd = ::shm_open(n.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::strerror(errno));
    struct stat st {};
    // Mapping a shorter object can succeed, but touching pages past its end would raise SIGBUS,
    // hence the size check before the mmap.
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Shared)) {
        ::close(fd);
        return fail("object too small");
    }
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mem == MAP_FAILED)
        return fail(std::strerror(errno));
    const auto* shared = static_cast<const Shared*>(mem);
    bool ok = false;
    // A writer holds the sequence odd only for a few stores; a reader that
    // keeps losing the race gives up rather than spin for ever.
    for (int attempt = 0; attempt < 1000 && !ok; ++attempt) {
        uint32_t before = __atomic_load_n(&shared->sequence, __ATOMIC_ACQUIRE);
        // With the sequence stuck at odd, as after a writer died inside change, 1000 rounds of 100
        // microseconds give up after at least 0.1 s.
        if (before & 1u) {
            ::usleep(100);
            continue;
        }
        std::memcpy(&out, mem, sizeof(Shared));
        // Keeps the reads of the copy before the second read of the sequence; otherwise a change
        // during the copy could go unnoticed.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        ok = __atomic_load_n(&shared->sequence, __ATOMIC_RELAXED) == before;
    }
    ::munmap(mem, sizeof(Shared));
    if (!ok)
        return fail("object kept changing");
    if (out.magic != kMagic || out.version != kVersion)
        return fail("not a durnak object");
    return true;
}

std::string formatSnapshot(const Shared& s)
{
    std::ostringstream o;
    o << "size=" << s.size << "\n";
    o << "keyCount=" << unsigned(s.keyCount) << "\n";
    o << "ledCount=" << unsigned(s.ledCount) << "\n";
    o << "tempCount=" << unsigned(s.tempCount) << "\n";
    o << "keysPressed=";
    bool first = true;
    for (unsigned k = 0; k < kKeyBits; ++k) {
        if (s.keys[k / 8] & (1u << (k % 8))) {
            o << (first ? "" : " ") << k;
            first = false;
        }
    }
    o << "\n";
    o << "lastKey=" << s.lastKey << " pressed=" << unsigned(s.lastPressed) << "\n";
    o << "keyChanges=" << s.keyChanges << "\n";
    o << "ledMatrix=";
    for (unsigned i = 0; i < kLedWords; ++i)
        o << (i ? " " : "") << s.ledMatrix[i];
    o << "\n";
    // tempCount can be up to 255 while temps holds 32 values, so the loop is bounded by both.
    for (unsigned i = 0; i < s.tempCount && i < kMaxTemps; ++i)
        o << "temp" << i << "=" << s.temps[i] << "\n";
    return o.str();
}

} // namespace durnak

using durnak::Shared;

Durnak::Durnak() = default;

Durnak::~Durnak()
{
    std::lock_guard<std::mutex> lk(mtx);
    close();
}

void Durnak::close()
{
    if (mem)
        ::munmap(mem, memSize);
    if (fd >= 0)
        ::close(fd);
    mem = nullptr;
    memSize = 0;
    fd = -1;
}

bool Durnak::isOpen() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return mem != nullptr;
}

bool Durnak::Init(bool create, const std::string& name, unsigned size)
{
    std::lock_guard<std::mutex> lk(mtx);
    // The old mapping goes first, so a failed Init leaves the object closed even when it was open
    // before.
    close();
    const std::string n = durnak::objectName(name);
    if (n.empty() || size < sizeof(Shared) || size > UINT16_MAX)
        return false;
    int f = ::shm_open(n.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (f < 0)
        return false;
    struct stat st {};
    if (::fstat(f, &st) != 0) {
        ::close(f);
        return false;
    }
    if (create) {
        if (::ftruncate(f, size) != 0) {
            ::close(f);
            return false;
        }
    } else if (static_cast<size_t>(st.st_size) < size) {
        ::close(f);
        return false;
    }
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (m == MAP_FAILED) {
        ::close(f);
        return false;
    }
    auto* s = static_cast<Shared*>(m);
    if (create) {
        // A fresh start: readers see the header only once the rest is clear.
        __atomic_store_n(&s->magic, 0u, __ATOMIC_RELAXED);
        std::memset(static_cast<char*>(m) + sizeof(uint32_t), 0, size - sizeof(uint32_t));
        s->version = durnak::kVersion;
        s->size = static_cast<uint16_t>(size);
        __atomic_store_n(&s->magic, durnak::kMagic, __ATOMIC_RELEASE);
    } else if (s->magic != durnak::kMagic || s->version != durnak::kVersion) {
        ::munmap(m, size);
        ::close(f);
        return false;
    }
    fd = f;
    mem = m;
    memSize = size;
    return true;
}

// A sequence of 4 becomes 5 while f writes and 6 afterwards. The load and the stores are no atomic
// increment, so just one Durnak may write to a memory object at a time. f runs under mtx and must
// not call a setter.
template <typename F> bool Durnak::change(F f)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!mem)
        return false;
    auto* s = static_cast<Shared*>(mem);
    uint32_t seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&s->sequence, seq + 1, __ATOMIC_RELAXED);
    // The release fence keeps the field writes from becoming visible before the odd number.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    bool ok = f(*s);
    __atomic_store_n(&s->sequence, seq + 2, __ATOMIC_RELEASE);
    return ok;
}

bool Durnak::setKeyCount(uint8_t count)
{
    return change([&](Shared& s) { s.keyCount = count; return true; });
}

bool Durnak::setLedCount(uint8_t count)
{
    return change([&](Shared& s) { s.ledCount = count; return true; });
}

bool Durnak::setLedMatrix(uint16_t* matrix)
{
    if (!matrix)
        return false;
    return change([&](Shared& s) {
        std::memcpy(s.ledMatrix, matrix, sizeof s.ledMatrix);
        return true;
    });
}

// Key 10 is bit 2 of byte 1, mask 4; key 200 changes only lastKey, lastPressed and keyChanges. A
// repeated press counts as a change again.
bool Durnak::setKey(uint64_t key, bool pressed)
{
    return change([&](Shared& s) {
        s.lastKey = key;
        s.lastPressed = pressed ? 1 : 0;
        s.keyChanges++;
        if (key < durnak::kKeyBits) {
            uint8_t bit = static_cast<uint8_t>(1u << (key % 8));
            if (pressed)
                s.keys[key / 8] |= bit;
            else
                s.keys[key / 8] &= static_cast<uint8_t>(~bit);
        }
        return true;
    });
}

bool Durnak::setTempCount(uint8_t count)
{
    return change([&](Shared& s) { s.tempCount = count; return true; });
}

bool Durnak::setTemp(uint64_t index, int32_t value)
{
    if (index >= durnak::kMaxTemps)
        return false;
    return change([&](Shared& s) { s.temps[index] = value; return true; });
}
