// The part every umockdev tree of the tests shares (header only; the test
// binary links libumockdev and runs under umockdev-wrapper, tvx_add_test
// ... UMOCKDEV): the testbed and its root folder, sysfs devices with
// attributes and udev properties, and the tree's files. While a tree exists
// every access of the process and of its children to /sys (and /dev) goes
// to the tree. Create a tree before any thread starts and destroy it after
// they ended: it sets and clears UMOCKDEV_DIR in the environment.
#pragma once

#include "TestSupport.h"

#include <umockdev.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tvx::test {

// A new testbed. Its constructor starts the testbed's worker thread, which
// reads the environment at once, and only then sets UMOCKDEV_DIR: adding a
// variable moves glibc's environment array, and a read of the old one
// crashes. With the variable already there the value is replaced in place.
inline UMockdevTestbed* newTestbed()
{
    setenv("UMOCKDEV_DIR", "", 0);
    return umockdev_testbed_new();
}

class UmockdevTree {
public:
    UmockdevTree() : tb(newTestbed())
    {
        gchar* r = umockdev_testbed_get_root_dir(tb);
        rootDir = r;
        g_free(r);
    }
    ~UmockdevTree() { g_object_unref(tb); }
    UmockdevTree(const UmockdevTree&) = delete;
    UmockdevTree& operator=(const UmockdevTree&) = delete;

    // The folder that stands for / (its sys/ is /sys).
    const std::string& root() const { return rootDir; }
    UMockdevTestbed* testbed() const { return tb; }

    void set(const std::string& devPath, const std::string& attr, const std::string& value)
    {
        umockdev_testbed_set_attribute(tb, devPath.c_str(), attr.c_str(), value.c_str());
    }

    // A file of the tree by its path under / ("/sys/...").
    std::string read(const std::string& path) const { return readFile(rootDir + path); }
    void write(const std::string& path, const std::string& content) const { writeFile(rootDir + path, content); }
    bool exists(const std::string& path) const { return fileExists(rootDir + path); }

protected:
    // A device of the subsystem below parent (a device path, or null) with
    // attributes and udev properties as name/value pairs; its device path.
    std::string add(const char* subsystem, const std::string& name, const char* parent,
                    const std::vector<std::string>& attrs, const std::vector<std::string>& props)
    {
        std::vector<const gchar*> a, p;
        for (const auto& s : attrs)
            a.push_back(s.c_str());
        a.push_back(nullptr);
        for (const auto& s : props)
            p.push_back(s.c_str());
        p.push_back(nullptr);
        gchar* path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), parent, const_cast<gchar**>(a.data()),
                                                   const_cast<gchar**>(p.data()));
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }

    UMockdevTestbed* tb;
    std::string rootDir;
};

} // namespace tvx::test
