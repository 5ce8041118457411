// A user parameter: a value of the user configuration file.
#pragma once

#include "core/CfgObj.h"

#include <string>

// Keeps, next to its value, whether the value changed since it was last
// read from or written to the file. Every setter marks the value modified;
// reading and saving the file set the flag through load() and
// clearModifiedIf().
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
    // Clears the flag after a save, unless the value changed since it was
    // written: a change made while the file was being written must not be
    // forgotten.
    void clearModifiedIf(const std::string& written);

protected:
    // Every setter marks the value modified.
    void changedLocked() override { modified = true; }

private:
    bool modified = true; // guarded by valueMtx
};
