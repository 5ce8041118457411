/*
 * Keeps a user parameter's value, modified flag and change stamp in step under valueMtx. Values
 * read from a file all pass through storeUnlessChangedSince, which drops a reading when the
 * parameter was changed after that reading was asked for.
 */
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

template <typename Assign>
bool XmlCfgVar::storeUnlessChangedSince(uint64_t since, bool isModified, Assign assign)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    // An equal stamp does not block: at stamp 7 a reading since 7 is stored, one since 6 is
    // dropped.
    if (stamp > since)
        return false;
    assign();
    modified = isModified;
    // A reading's change is stamped too, with the reading's own stamp (see
    // ChangeStamp).
    stamp = ChangeStamp::ofReading(since);
    return true;
}

bool XmlCfgVar::loadUnlessChangedSince(const std::string& v, bool isModified, CallerBudget::PartE part,
                                       uint64_t since)
{
    return storeUnlessChangedSince(since, isModified, [&] { assignLocked(v, false, part); });
}

bool XmlCfgVar::resetUnlessChangedSince(const std::string& v, bool isModified, uint64_t since)
{
    return storeUnlessChangedSince(since, isModified, [&] { assignLocked(v); });
}

bool XmlCfgVar::changedSince(uint64_t since) const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return stamp > since;
}

void XmlCfgVar::clearModifiedIf(const std::string& written)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    // Texts are compared, so a value changed and then set back to the written text counts as
    // saved.
    if (value == written)
        modified = false;
}
