/*
 * Remembers the user and group ids of bus connections for the whole process, in a list ordered by
 * use and a hash index into it. CallerGate records and forgets entries, and a lookup by bus id and
 * connection name reads them. One mutex guards both structures, which must always hold the same
 * keys. Beyond scmKept entries, the least recently used go first.
 */
#include "dbus/CallerIds.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace CallerIds {

namespace {

struct Entry {
    std::string key;
    uid_t uid;
    gid_t gid;
};

// Most recently used first.
struct Table {
    std::mutex mtx;
    std::list<Entry> order;
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
};

Table& table()
{
    // Never destroyed: threads may still ask while the process ends.
    static Table* const t = new Table;
    return *t;
}

// The bus id is always 32 hex digits, so the name can follow without a separator and two pairs
// never share a key.
std::string keyOf(const sd_id128_t& bus, const std::string& name)
{
    char id[SD_ID128_STRING_MAX];
    sd_id128_to_string(bus, id);
    std::string key(id);
    key += name;
    return key;
}

} // namespace

// On a miss uid and gid are left unwritten, so callers must check the result first.
bool find(const sd_id128_t& bus, const std::string& name, uid_t& uid, gid_t& gid)
{
    const std::string key = keyOf(bus, name);
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mtx);
    auto it = t.byKey.find(key);
    if (it == t.byKey.end())
        return false;
    // Splicing moves the node without invalidating iterators, so the index needs no update.
    t.order.splice(t.order.begin(), t.order, it->second);
    uid = it->second->uid;
    gid = it->second->gid;
    return true;
}

void record(const sd_id128_t& bus, const std::string& name, uid_t uid, gid_t gid)
{
    std::string key = keyOf(bus, name);
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mtx);
    auto it = t.byKey.find(key);
    if (it != t.byKey.end()) {
        it->second->uid = uid;
        it->second->gid = gid;
        t.order.splice(t.order.begin(), t.order, it->second);
        return;
    }
    // The list takes its copy of key before the next line moves it away.
    t.order.push_front(Entry{key, uid, gid});
    t.byKey.emplace(std::move(key), t.order.begin());
    while (t.order.size() > scmKept) {
        // The index entry goes first, as its key is read from the node that pop_back destroys.
        t.byKey.erase(t.order.back().key);
        t.order.pop_back();
    }
}

void forget(const sd_id128_t& bus, const std::string& name)
{
    const std::string key = keyOf(bus, name);
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mtx);
    auto it = t.byKey.find(key);
    if (it == t.byKey.end())
        return;
    t.order.erase(it->second);
    t.byKey.erase(it);
}

size_t size()
{
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mtx);
    return t.order.size();
}

} // namespace CallerIds
