/*
 * Implements configuration values kept as text: numbers and booleans are converted on each read
 * and write, and a counted value's share of the callers' budget follows its text. Setters end in
 * setStr or setStrWithin, which hold valueMtx across assignLocked and changedLocked, so that
 * value, share and a subclass's own state change as one.
 */
#include "core/CfgObj.h"

#include "core/CallerBudget.h"
#include "core/Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace CfgConv {

int toInt(const std::string& text) { return stoiSafe(text); }

double toDouble(const std::string& text)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an older ERANGE would otherwise
    // turn a good number into 0.0.
    errno = 0;
    double d = std::strtod(s, &end);
    if (end == s || errno == ERANGE)
        return 0.0;
    return d;
}

bool toBool(const std::string& text) { return text == "1"; }

std::string fromDouble(double value)
{
    // The first call only measures: 1.5 becomes "1.500000", so n is 8, and the second call also
    // writes the terminating null.
    int n = std::snprintf(nullptr, 0, "%f", value);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::snprintf(out.data(), out.size() + 1, "%f", value);
    return out;
}

} // namespace CfgConv

CfgObjVar::CfgObjVar(std::string v, bool counted, CallerBudget::PartE part)
    : value(std::move(v)), counted(counted), part(part)
{
    if (counted) {
        share = CallerBudget::cost(value);
        CallerBudget::move(0, share, part);
    }
}

CfgObjVar::~CfgObjVar()
{
    if (counted)
        CallerBudget::move(share, 0, part);
}

std::string CfgObjVar::getStr() const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return value;
}

int CfgObjVar::getInt() const { return CfgConv::toInt(getStr()); }
double CfgObjVar::getDouble() const { return CfgConv::toDouble(getStr()); }
bool CfgObjVar::getBool() const { return CfgConv::toBool(getStr()); }

// The budget is settled before the value is replaced, so a refusal leaves both untouched. For
// example, going from "abc" (cost 3) to "ab&" (cost 7) needs 4 more bytes in the same part.
bool CfgObjVar::assignLocked(const std::string& v, bool withinBudget, CallerBudget::PartE to)
{
    if (counted) {
        const size_t next = CallerBudget::cost(v);
        // A share that changes parts leaves the old one whole; it is checked
        // with the old share freed, so that a text root rewrites without
        // growing it is never refused, whoever set it before.
        if (withinBudget) {
            if (!CallerBudget::transfer(share, part, next, to))
                return false;
        } else if (to == part) {
            CallerBudget::move(share, next, to);
        } else {
            CallerBudget::move(share, 0, part);
            CallerBudget::move(0, next, to);
        }
        // Part and share must match what was last counted, because the destructor gives back
        // exactly that.
        part = to;
        share = next;
    }
    value = v;
    return true;
}

void CfgObjVar::setStr(const std::string& v)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    assignLocked(v);
    changedLocked();
}

bool CfgObjVar::setStrWithin(const std::string& v, bool byRoot)
{
    std::lock_guard<std::mutex> lk(valueMtx);
    if (!assignLocked(v, true, partFor(byRoot)))
        return false;
    changedLocked();
    return true;
}

CfgObjVar::Share CfgObjVar::budgetShare() const
{
    std::lock_guard<std::mutex> lk(valueMtx);
    return Share{counted ? share : 0, part};
}

void CfgObjVar::setInt(int v) { setStr(std::to_string(v)); }
void CfgObjVar::setDouble(double v) { setStr(CfgConv::fromDouble(v)); }
void CfgObjVar::setBool(bool v) { setStr(v ? "1" : "0"); }
void CfgObjVar::setStr(const char* v) { setStr(std::string(v ? v : "")); }

TavrixCfgArr::~TavrixCfgArr()
{
    for (TavrixCfgVar* m : members)
        delete m;
}

// Returns the name's cost only; the base destructor then returns the value's share.
AppCfgVar::~AppCfgVar() { CallerBudget::move(nameCost, 0, namePart); }

MCfgVar::~MCfgVar() = default;
