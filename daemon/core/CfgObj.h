// Configuration objects: every configurable or observable value of the daemon.
#pragma once

#include "core/CallerBudget.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Type codes; bus clients and plug-ins rely on these numbers.
enum CfgObjTypeE : int {
    eTavrixCfgVarType = 0,
    eTavrixCfgArrType = 1,
    eXmlCfgVarType = 2,
    eAppCfgVarType = 3,
    eSysDiagVarType = 4,
};

// Values are shared between threads: every getter returns a copy and every
// object guards its own value.
class CfgObj {
public:
    virtual ~CfgObj() = default;
    virtual int getType() const = 0;
    virtual bool isType(int type) const = 0;
    virtual std::string getStr() const = 0;
    virtual int getInt() const = 0;
    virtual double getDouble() const = 0;
    virtual bool getBool() const = 0;
    virtual void setStr(const std::string& value) = 0;
    virtual void setInt(int value) = 0;
    virtual void setDouble(double value) = 0;
    virtual void setBool(bool value) = 0;
    virtual void setStr(const char* value) = 0;
};

// Conversions shared by the text-valued objects.
namespace CfgConv {
int toInt(const std::string& text);        // as std::stoi; 0 on failure or overflow
double toDouble(const std::string& text);  // as std::stod; 0.0 on failure or range error
bool toBool(const std::string& text);      // exactly "1"
std::string fromDouble(double value);      // "%f"
} // namespace CfgConv

// A value kept as text. Unless told otherwise, its text counts against the
// budget of what bus callers may make the daemon keep (CallerBudget), in the
// part given.
class CfgObjVar : public CfgObj {
public:
    explicit CfgObjVar(std::string value = std::string(), bool counted = true,
                       CallerBudget::PartE part = CallerBudget::eCommonByRoot);
    ~CfgObjVar() override;

    std::string getStr() const override;
    int getInt() const override;
    double getDouble() const override;
    bool getBool() const override;
    void setStr(const std::string& v) override;
    void setInt(int v) override;
    void setDouble(double v) override;
    void setBool(bool v) override;
    void setStr(const char* v) override;

    // As setStr, for a text a bus caller gives (byRoot: the caller is
    // root): false, and nothing changes, when the text would grow its part
    // of the callers' budget beyond the part's size.
    bool setStrWithin(const std::string& v, bool byRoot);

    // The value's share of the budget (0 when it is not counted) and the
    // part it counts in.
    struct Share {
        size_t cost;
        CallerBudget::PartE part;
    };
    Share budgetShare() const;

protected:
    // Under valueMtx: replaces the value and moves its share of the budget
    // to the part to; withinBudget: only when that part has room for it,
    // the old share freed (CallerBudget::transfer; false: nothing changed).
    bool assignLocked(const std::string& v, bool withinBudget, CallerBudget::PartE to);
    // Under valueMtx: as above, the share staying in its part.
    bool assignLocked(const std::string& v, bool withinBudget = false)
    {
        return assignLocked(v, withinBudget, part);
    }
    // The part that a caller's value goes to.
    virtual CallerBudget::PartE partFor(bool byRoot) const { return CallerBudget::commonPart(byRoot); }
    // Under valueMtx, after every setter changed the value.
    virtual void changedLocked() {}

    mutable std::mutex valueMtx;
    std::string value; // written through assignLocked only

private:
    const bool counted;
    CallerBudget::PartE part; // where the share is counted (under valueMtx)
    size_t share = 0;         // the value's cost, while counted
};

// A variable of the daemon configuration file (or an array member, which
// carries its own name).
class TavrixCfgVar : public CfgObjVar {
public:
    // Its values come from root's file or from root: not a caller's share.
    explicit TavrixCfgVar(const std::string& value, const std::string& name = std::string())
        : CfgObjVar(value, false), name(name) {}
    int getType() const override { return eTavrixCfgVarType; }
    bool isType(int t) const override { return t == eTavrixCfgVarType; }
    const std::string& getName() const { return name; }

private:
    const std::string name;
};

// An array of the daemon configuration file. Members are entered while the
// file is read and never change afterwards.
class TavrixCfgArr : public CfgObj {
public:
    TavrixCfgArr() = default;
    ~TavrixCfgArr() override;
    int getType() const override { return eTavrixCfgArrType; }
    bool isType(int t) const override { return t == eTavrixCfgArrType; }
    std::string getStr() const override { return std::string(); }
    int getInt() const override { return 0; }
    double getDouble() const override { return 0.0; }
    bool getBool() const override { return false; }
    void setStr(const std::string&) override {}
    void setInt(int) override {}
    void setDouble(double) override {}
    void setBool(bool) override {}
    void setStr(const char*) override {}

    void append(TavrixCfgVar* member) { members.push_back(member); }
    size_t size() const { return members.size(); }
    const TavrixCfgVar* at(size_t i) const { return i < members.size() ? members[i] : nullptr; }
    const std::vector<TavrixCfgVar*>& getMembers() const { return members; }

private:
    std::vector<TavrixCfgVar*> members;
};

// A variable added over the bus (AddCfgVar). Its name and its value count
// in the parts of added variables: the name in the part of the caller who
// added it (taken before, given back with the object), the value in the
// part of the caller who set it last.
class AppCfgVar : public CfgObjVar {
public:
    AppCfgVar(size_t nameCost, bool byRoot)
        : CfgObjVar(std::string(), true, CallerBudget::addedPart(byRoot)), nameCost(nameCost),
          namePart(CallerBudget::addedPart(byRoot))
    {
    }
    ~AppCfgVar() override;
    int getType() const override { return eAppCfgVarType; }
    bool isType(int t) const override { return t == eAppCfgVarType; }

protected:
    CallerBudget::PartE partFor(bool byRoot) const override { return CallerBudget::addedPart(byRoot); }

private:
    const size_t nameCost;
    const CallerBudget::PartE namePart;
};

// A run-time value created by the daemon's own code (or by a plug-in).
class MCfgVar : public CfgObjVar {
public:
    explicit MCfgVar(const std::string& value = std::string()) : CfgObjVar(value) {}
    // Out of line so that the virtual table lives in the daemon alone: the
    // objects a plug-in creates stay usable when its library is closed.
    ~MCfgVar() override;
    int getType() const override { return eAppCfgVarType; }
    bool isType(int t) const override { return t == eAppCfgVarType; }
};

// A diagnostic value: one signed 32-bit number.
class SysDiagVar : public CfgObj {
public:
    explicit SysDiagVar(int32_t value = 0) : value(value) {}
    int getType() const override { return eSysDiagVarType; }
    bool isType(int t) const override { return t == eSysDiagVarType; }
    std::string getStr() const override { return std::to_string(value.load()); }
    int getInt() const override { return value.load(); }
    double getDouble() const override { return static_cast<double>(value.load()); }
    bool getBool() const override { return value.load() != 0; }
    void setStr(const std::string&) override {}
    void setInt(int v) override { value = v; }
    void setDouble(double) override {}
    void setBool(bool v) override { value = v ? 1 : 0; }
    void setStr(const char*) override {}

private:
    std::atomic<int32_t> value;
};
