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
    std::lock_guard<std::mutex> lk(valueMtx);
    assignLocked(v, false, part);
    modified = isModified;
}

void XmlCfgVar::clearModifiedIf(const std::string& written)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (value == written)
        modified = false;
}
