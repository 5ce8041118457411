// The entries of a folder, for the monitors' sysfs scans.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Monitor {

// Entry names of a folder ("." and ".." left out) in the order it lists
// them, appended to names; false when it cannot be listed (err holds why).
inline bool listDir(const std::string& dir, std::vector<std::string>& names, int& err)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err = errno;
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    return true;
}

} // namespace Monitor
