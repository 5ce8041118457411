#include "config/XmlCfgVar.h"

#include <mutex>

XmlCfgVar::~XmlCfgVar() = default;

void XmlCfgVar::setStr(const std::string& v)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    value = v;
    modified = true;
}

void XmlCfgVar::setInt(int v) { setStr(std::to_string(v)); }
void XmlCfgVar::setDouble(double v) { setStr(CfgConv::fromDouble(v)); }
void XmlCfgVar::setBool(bool v) { setStr(std::string(v ? "1" : "0")); }
void XmlCfgVar::setStr(const char* v) { setStr(std::string(v ? v : "")); }

bool XmlCfgVar::isModified() const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return modified;
}

void XmlCfgVar::setModified(bool m)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    modified = m;
}

void XmlCfgVar::load(const std::string& v, bool isModified)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    value = v;
    modified = isModified;
}

std::string XmlCfgVar::snapshot(bool* isModified) const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (isModified)
        *isModified = modified;
    return value;
}

void XmlCfgVar::clearModifiedIf(const std::string& written)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (value == written)
        modified = false;
}
