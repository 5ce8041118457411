// Recorder programs standing in for the applications and tools the daemon
// starts: each run writes its command line, user and inherited variables.
#pragma once

#include "TestSupport.h"

#include <map>
#include <string>
#include <vector>

namespace tvx::test {

struct Record {
    int pid = -1;
    long long started = -1; // the run's process start, in clock ticks since boot
    int uid = -1;
    std::map<std::string, std::string> env; // OVERRIDE, DBUS_SESSION_BUS_ADDRESS
    std::vector<std::string> args;          // without the command
};

class Recorders {
public:
    // Creates the program and record folders (usable by every user) and
    // exports TVX_RECORD_DIR, which the started programs inherit.
    Recorders();
    ~Recorders();
    // Installs the recorder under that name (see tests/data/apps/record for
    // the name suffixes); returns its path.
    std::string install(const std::string& name);
    // The runs of that program, oldest first.
    std::vector<Record> records(const std::string& name) const;
    bool waitRecords(const std::string& name, size_t count) const;
    const std::string& recordDir() const { return rec.path(); }

private:
    TempDir bin;
    TempDir rec;
};

// True while the process exists (also as a zombie).
bool processExists(int pid);

// True when the mock has recorded exactly this call line.
inline bool called(const DbusMock& mock, const std::string& line)
{
    for (const auto& c : mock.calls())
        if (c == line)
            return true;
    return false;
}

} // namespace tvx::test
