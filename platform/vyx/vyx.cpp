// Named shared memory and named events on POSIX shared memory.
//
// A shared memory "X" is the object /vyx.shm.<prefix>X, an event "X" the
// object /vyx.ev.<prefix>X holding one futex word (bit 0: set, bit 1: the
// creator closed it). The futex is process-shared (no FUTEX_PRIVATE_FLAG), so
// a set in one process wakes a wait in another; waits run against absolute
// CLOCK_MONOTONIC deadlines, so a step of the wall clock does not stretch or
// cut them. Objects are created under a temporary name and linked into place
// only when complete, so an opener never sees a half-made object.
//
// The environment variable VYX_NAME_PREFIX is put in front of every name, so
// that tests running side by side do not meet each other's objects.
#include "vyx.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kEventMagic = 0x45585956; // "VYXE"
constexpr uint32_t kSetBit = 1u;
constexpr uint32_t kDeadBit = 2u;

struct EventBlock {
    uint32_t magic;
    uint32_t word;
};

// One mapping; unmapped when the last user (table entry or running wait) lets go.
struct Mapping {
    void* addr = MAP_FAILED;
    size_t size = 0;
    ~Mapping()
    {
        if (addr != MAP_FAILED)
            ::munmap(addr, size);
    }
};

struct EventEntry {
    std::shared_ptr<Mapping> map;
    bool created = false;
    std::string object;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Tables {
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<Mapping>> shms;
    std::map<uint32_t, EventEntry> events;
    int32_t nextShm = 1;
    uint32_t nextEvent = 1;
};

// Never destroyed: keys may be closed by static destructors of the program.
Tables& tables()
{
    static Tables* t = new Tables;
    return *t;
}

bool objectName(const char* kind, const char* name, std::string& out)
{
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr)
        return false;
    const char* prefix = std::getenv("VYX_NAME_PREFIX");
    out = std::string("/vyx.") + kind + "." + (prefix != nullptr ? prefix : "") + name;
    return out.find('/', 1) == std::string::npos && out.size() < NAME_MAX;
}

// The object's file in the shared-memory file system, for link().
std::string shmPath(const std::string& object) { return "/dev/shm" + object; }

// Creates object with size bytes (initialised by init) and publishes it under
// its name in one step. 0 on success, EEXIST when the name is taken, or errno.
template <typename Init>
int createPublished(const std::string& object, size_t size, Init init)
{
    static std::atomic<unsigned> counter{0};
    std::string tmp = object + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::shm_open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        err = errno;
    } else if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err = errno;
        } else {
            init(p);
            ::munmap(p, size);
        }
    }
    ::close(fd);
    if (err == 0 && ::link(shmPath(tmp).c_str(), shmPath(object).c_str()) != 0)
        err = errno;
    ::shm_unlink(tmp.c_str());
    return err;
}

std::shared_ptr<Mapping> mapFd(int fd, size_t size)
{
    auto m = std::make_shared<Mapping>();
    m->addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m->addr == MAP_FAILED)
        return nullptr;
    m->size = size;
    return m;
}


EventBlock* block(const std::shared_ptr<Mapping>& m) { return static_cast<EventBlock*>(m->addr); }

uint32_t loadWord(EventBlock* b) { return __atomic_load_n(&b->word, __ATOMIC_ACQUIRE); }

void wakeAll(EventBlock* b)
{
    ::syscall(SYS_futex, &b->word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Opens the event object; VYX_E_NOT_FOUND when missing or dead, -2 when it
// is no event.
int32_t mapEvent(const std::string& object, std::shared_ptr<Mapping>& out, struct stat& st)
{
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT ? VYX_E_NOT_FOUND : -2;
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(EventBlock)) {
        ::close(fd);
        return -2;
    }
    out = mapFd(fd, sizeof(EventBlock));
    ::close(fd);
    if (!out)
        return -2;
    EventBlock* b = block(out);
    if (__atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kEventMagic)
        return -2;
    if (loadWord(b) & kDeadBit)
        return VYX_E_NOT_FOUND;
    return 0;
}

uint32_t addEvent(EventEntry e)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t key = t.nextEvent++;
    t.events.emplace(key, std::move(e));
    return key;
}

std::shared_ptr<Mapping> findEvent(uint32_t key)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.events.find(key);
    return it == t.events.end() ? nullptr : it->second.map;
}

} // namespace

extern "C" {

uint64_t shmSizeGet(const char* name)
{
    std::string object;
    if (!objectName("shm", name, object))
        return 0;
    int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct stat st;
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ::close(fd);
    return size;
}

int32_t shmOpen(const char* name, uint32_t flags, uint64_t* size)
{
    std::string object;
    if (!objectName("shm", name, object))
        return -1;
    if ((flags & VYX_SHM_CREATE) && size != nullptr && *size > 0) {
        int err = createPublished(object, static_cast<size_t>(*size), [](void*) {});
        if (err != 0 && err != EEXIST)
            return -1;
    }
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return -1;
    }
    auto m = mapFd(fd, static_cast<size_t>(st.st_size));
    ::close(fd);
    if (!m)
        return -1;
    if (size != nullptr)
        *size = static_cast<uint64_t>(st.st_size);
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    int32_t key = t.nextShm++;
    t.shms.emplace(key, std::move(m));
    return key;
}

void* shmAddrGet(int32_t key)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.shms.find(key);
    return it == t.shms.end() ? nullptr : it->second->addr;
}

int32_t shmClose(int32_t key)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.shms.find(key);
    if (it == t.shms.end())
        return -1;
    t.shms.erase(it);
    return 0;
}

int32_t shmRemove(const char* name)
{
    std::string object;
    if (!objectName("shm", name, object))
        return -1;
    return ::shm_unlink(object.c_str()) == 0 ? 0 : -1;
}

int32_t vyxEventCreate(const char* name, uint32_t* key, uint32_t flags)
{
    std::string object;
    if (key == nullptr || !objectName("ev", name, object))
        return -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        EventEntry e;
        struct stat st;
        int32_t r = mapEvent(object, e.map, st);
        if (r == 0) {
            // Left behind by a creator that ended without closing it: take it
            // over, so that processes waiting on it keep their keys.
            e.created = true;
            e.object = object;
            e.dev = st.st_dev;
            e.ino = st.st_ino;
            *key = addEvent(std::move(e));
            return 1;
        }
        if (r != VYX_E_NOT_FOUND || e.map) // a dead or foreign object under the name
            ::shm_unlink(object.c_str());
        int err = createPublished(object, sizeof(EventBlock), [](void* p) {
            auto* b = static_cast<EventBlock*>(p);
            b->word = 0;
            __atomic_store_n(&b->magic, kEventMagic, __ATOMIC_RELEASE);
        });
        if (err != 0 && err != EEXIST)
            return -1;
        // Loop: map what is now published under the name (ours or a racing creator's).
    }
    return -1;
}

int32_t vyxEventOpen(const char* name, uint32_t* key)
{
    std::string object;
    if (key == nullptr)
        return -1;
    if (!objectName("ev", name, object)) {
        *key = 0;
        return -1;
    }
    EventEntry e;
    struct stat st;
    int32_t r = mapEvent(object, e.map, st);
    if (r == VYX_E_NOT_FOUND)
        return r;
    if (r != 0) {
        *key = 0;
        return r;
    }
    *key = addEvent(std::move(e));
    return 0;
}

int32_t vyxEventSet(uint32_t key)
{
    auto m = findEvent(key);
    if (!m)
        return VYX_E_INVALID;
    EventBlock* b = block(m);
    uint32_t old = __atomic_fetch_or(&b->word, kSetBit, __ATOMIC_ACQ_REL);
    if (old & kDeadBit)
        return VYX_E_INVALID;
    wakeAll(b);
    return 0;
}

int32_t vyxEventWait(uint32_t key, int32_t timeoutMs)
{
    auto m = findEvent(key);
    if (!m)
        return VYX_E_INVALID;
    EventBlock* b = block(m);
    struct timespec deadline{};
    if (timeoutMs > 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        uint32_t w = loadWord(b);
        if (w & kDeadBit)
            return VYX_E_INVALID;
        if (w & kSetBit) {
            if (__atomic_compare_exchange_n(&b->word, &w, w & ~kSetBit, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return 0;
            continue;
        }
        if (timeoutMs == 0)
            return VYX_E_TIMEOUT;
        // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
        long r = ::syscall(SYS_futex, &b->word, FUTEX_WAIT_BITSET, w, timeoutMs < 0 ? nullptr : &deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
        if (r != 0 && errno == ETIMEDOUT)
            return VYX_E_TIMEOUT;
    }
}

int32_t vyxEventClose(uint32_t key)
{
    EventEntry e;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.events.find(key);
        if (it == t.events.end())
            return VYX_E_INVALID;
        e = std::move(it->second);
        t.events.erase(it);
    }
    if (e.created) {
        EventBlock* b = block(e.map);
        __atomic_fetch_or(&b->word, kDeadBit, __ATOMIC_ACQ_REL);
        wakeAll(b);
        // Remove the name unless a new creator has already replaced the object.
        int fd = ::shm_open(e.object.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat st;
            bool same = ::fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
            ::close(fd);
            if (same)
                ::shm_unlink(e.object.c_str());
        }
    }
    return 0;
}

uint32_t lockedCompareExchange(uint32_t newValue, uint32_t expected, volatile uint32_t* address)
{
    uint32_t found = expected;
    __atomic_compare_exchange_n(const_cast<uint32_t*>(address), &found, newValue, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return found;
}

} // extern "C"
