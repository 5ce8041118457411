#include "config/XmlCfgVar.h"

#include <mutex>

XmlCfgVar::~XmlCfgVar() = default;

bool XmlCfgVar::isModified() const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return modified;
}

void XmlCfgVar::load(const std::string& v, bool isModified, CallerBudget::PartE part)
{
    loadUnlessChangedSince(v, isModified, part, ChangeStamp::scmEverything);
}

bool XmlCfgVar::loadUnlessChangedSince(const std::string& v, bool isModified, CallerBudget::PartE part,
                                       uint64_t since)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (stamp > since)
        return false;
    assignLocked(v, false, part);
    readLocked(isModified, since);
    return true;
}

bool XmlCfgVar::resetUnlessChangedSince(const std::string& v, bool isModified, uint64_t since)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (stamp > since)
        return false;
    assignLocked(v);
    readLocked(isModified, since);
    return true;
}

void XmlCfgVar::readLocked(bool isModified, uint64_t since)
{
    modified = isModified;
    // A reading's change is stamped too, with the reading's own stamp (see
    // ChangeStamp).
    stamp = ChangeStamp::ofReading(since);
}

bool XmlCfgVar::changedSince(uint64_t since) const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return stamp > since;
}

void XmlCfgVar::clearModifiedIf(const std::string& written)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (value == written)
        modified = false;
}
