// A user parameter: a value of the user configuration file.
#pragma once

#include "core/CfgObj.h"
#include "core/ChangeStamp.h"

#include <cstdint>
#include <string>

// Keeps, next to its value, whether the value changed since it was last
// read from or written to the file, and the stamp of its latest change
// (ChangeStamp). Every setter marks the value modified; reading and saving
// the file set the flag through load() and clearModifiedIf().
class XmlCfgVar : public CfgObjVar {
public:
    explicit XmlCfgVar(const std::string& value) : CfgObjVar(value) {}
    ~XmlCfgVar() override;

    int getType() const override { return eXmlCfgVarType; }
    bool isType(int t) const override { return t == eXmlCfgVarType; }

    bool isModified() const;
    // Stores a value read from a file (no setter) together with its flag;
    // its share counts in the part of the budget given (a file does not say
    // who set it: the other callers').
    void load(const std::string& v, bool isModified, CallerBudget::PartE part = CallerBudget::eCommonByOthers);
    // As load, for a reading asked for at since: false, and nothing
    // changes, when the value was changed after since (the later change
    // stays, with its flag and its share).
    bool loadUnlessChangedSince(const std::string& v, bool isModified, CallerBudget::PartE part, uint64_t since);
    // As loadUnlessChangedSince, the share staying in its part (a start
    // value, the daemon's own).
    bool resetUnlessChangedSince(const std::string& v, bool isModified, uint64_t since);
    // The value was changed after since.
    bool changedSince(uint64_t since) const;
    // Clears the flag after a save, unless the value changed since it was
    // written: a change made while the file was being written must not be
    // forgotten.
    void clearModifiedIf(const std::string& written);

protected:
    // Every setter marks the value modified.
    void changedLocked() override
    {
        modified = true;
        stamp = ChangeStamp::next();
    }

private:
    // A reading asked for at since stores the value (assign, under
    // valueMtx) unless it changed after since.
    template <typename Assign>
    bool storeUnlessChangedSince(uint64_t since, bool isModified, Assign assign);

    bool modified = true; // guarded by valueMtx
    uint64_t stamp = 0;   // the same
};
