/*
 * Turns setup and key calls into text lines in a record that all Grelm objects of the process
 * share. The calls build the line and hand it to record, which stores it. gRecordMtx guards the
 * record and the device name and is not recursive, so record has to be called without holding it.
 */
#include "grelm/Grelm.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

namespace {

std::mutex gRecordMtx;
std::vector<std::string> gRecord;
std::string gDeviceName = Grelm::kDefaultDeviceName;

} // namespace

Grelm::Grelm() = default;
Grelm::~Grelm() = default;

void Grelm::record(const std::string& line)
{
    std::lock_guard<std::mutex> lk(gRecordMtx);
    gRecord.push_back(line);
    struct stat st {};
    // Looked up on every call, so logging to the file starts once the folder appears. The lock is
    // still held, which keeps the file in the order of the memory.
    if (::stat("/run/grelm", &st) == 0 && S_ISDIR(st.st_mode)) {
        std::ofstream f(kEventLog, std::ios::app);
        f << line << "\n";
    }
}

bool Grelm::InitKeys(int keyCount, int delayMs)
{
    record("init " + std::to_string(keyCount) + " " + std::to_string(delayMs));
    return true;
}

void Grelm::UseSem()
{
    record("usesem");
}

std::string Grelm::getDeviceName() const
{
    std::lock_guard<std::mutex> lk(gRecordMtx);
    return gDeviceName;
}

bool Grelm::SendGrelmEvent(const std::string& key)
{
    if (key.empty())
        return false;
    record("stroke " + key);
    return true;
}

bool Grelm::SendGrelmEvent(const std::string& key, bool pressed)
{
    if (key.empty())
        return false;
    record((pressed ? "press " : "release ") + key);
    return true;
}

std::vector<std::string> Grelm::recordedEvents()
{
    std::lock_guard<std::mutex> lk(gRecordMtx);
    return gRecord;
}

void Grelm::clearRecordedEvents()
{
    std::lock_guard<std::mutex> lk(gRecordMtx);
    // Lines already in the log file stay there.
    gRecord.clear();
}

void Grelm::setDeviceName(const std::string& name)
{
    std::lock_guard<std::mutex> lk(gRecordMtx);
    gDeviceName = name;
}
