/*
 * Keeps two kinds of connection apart: one static record for the library itself, whose device is
 * created and deleted here, and a mutex-guarded set of addresses for the records handed out as
 * handles. The set owns nothing, so whoever gets true from removeConnection() has to delete the
 * record. A process-wide error code serves failures that belong to neither.
 */
#include "Connection.h"

#include "CZentLibBase.h"

#include <mutex>
#include <unordered_set>

namespace zent {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const ConnectionRecord*> open;
};

// Never destroyed: handles may be closed while the process exits.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

ConnectionRecord defaultRecord;
std::atomic<uint32_t> lastErrorOfProcess{0};

} // namespace

ConnectionRecord* defaultConnection()
{
    return &defaultRecord;
}

void openDefaultConnection()
{
    lastErrorOfProcess.store(0, std::memory_order_relaxed);
    delete defaultRecord.device;
    defaultRecord.device = nullptr;
    defaultRecord.lastError = 0;
    try {
        defaultRecord.device = CZentLibBase::GetInstance();
    } catch (...) {
        defaultRecord.device = nullptr;
    }
}

void closeDefaultConnection()
{
    delete defaultRecord.device;
    defaultRecord.device = nullptr;
}

std::atomic<uint32_t>& processLastError()
{
    return lastErrorOfProcess;
}

bool addConnection(ConnectionRecord* record)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.open.insert(record).second;
}

bool removeConnection(ConnectionRecord* record)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // If two threads close the same handle, just one gets true, because the erase runs under the
    // lock and finds the entry once.
    return r.open.erase(record) != 0;
}

bool isConnection(const ConnectionRecord* record)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.open.count(record) != 0;
}

} // namespace zent
