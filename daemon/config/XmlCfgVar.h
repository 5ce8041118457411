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

    void setStr(const std::string& v) override;
    void setInt(int v) override;
    void setDouble(double v) override;
    void setBool(bool v) override;
    void setStr(const char* v) override;

    bool isModified() const;
    void setModified(bool m);
    // Stores a value read from the file (no setter) together with its flag.
    void load(const std::string& v, bool isModified);
    // The value and its flag, read together.
    std::string snapshot(bool* isModified) const;
    // Clears the flag after a save, unless the value changed since it was
    // written: a change made while the file was being written must not be
    // forgotten.
    void clearModifiedIf(const std::string& written);

private:
    bool modified = true; // guarded by valueMtx
};
