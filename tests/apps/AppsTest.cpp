/*
 * Installs copies of one recorder program under chosen names and turns the files they write into
 * Record values. The constructor exports the record folder through the environment, so a Recorders
 * object must exist before the programs, or the daemon that starts them, are launched. Each run is
 * a file named after the program and its process ID, which records parses and waitRecords polls
 * for.
 */
#include "AppsTest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace tvx::test {

Recorders::Recorders() : bin("tvxbin"), rec("tvxrec")
{
    ::chmod(bin.path().c_str(), 0755);
    ::chmod(rec.path().c_str(), 0777);
    // The variable belongs to the whole process, so two Recorders alive at once would share the
    // later one's folder.
    setenv("TVX_RECORD_DIR", rec.path().c_str(), 1);
}

Recorders::~Recorders() { unsetenv("TVX_RECORD_DIR"); }

std::string Recorders::install(const std::string& name)
{
    const std::string path = bin.file(name);
    fs::copy_file(dataDir() + "/apps/record", path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<Record> Recorders::records(const std::string& name) const
{
    struct Entry {
        timespec mtime;
        Record r;
    };
    std::vector<Entry> found;
    // The dot keeps names apart: "web." does not match "web-wait.512", while "web-wait." does and
    // leaves "512" as the process ID.
    const std::string prefix = name + ".";
    for (const auto& e : fs::directory_iterator(rec.path())) {
        const std::string file = e.path().filename().string();
        if (file.rfind(prefix, 0) != 0 || file.find(".tmp") != std::string::npos)
            continue;
        const std::string pidText = file.substr(prefix.size());
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Zeroed, so a file whose stat fails sorts as the oldest.
        Entry entry{};
        struct stat st;
        if (::stat(e.path().c_str(), &st) == 0)
            entry.mtime = st.st_mtim;
        entry.r.pid = std::atoi(pidText.c_str());
        std::istringstream in(readFile(e.path().string()));
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=' only: "arg=Reconfig=true" gives the argument
            // "Reconfig=true", and "arg=" an empty argument that still counts.
            auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "uid")
                entry.r.uid = std::atoi(value.c_str());
            else if (key == "started")
                entry.r.started = std::atoll(value.c_str());
            else if (key == "arg")
                entry.r.args.push_back(value);
            else if (key == "OVERRIDE" || key == "DBUS_SESSION_BUS_ADDRESS")
                entry.r.env[key] = value;
        }
        found.push_back(entry);
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    std::vector<Record> out;
    for (auto& e : found)
        out.push_back(e.r);
    return out;
}

bool Recorders::waitRecords(const std::string& name, size_t count) const
{
    // Reads the folder anew on each poll and accepts more runs than asked for, so a test needing
    // an exact number must compare the size itself.
    return waitFor([&] { return records(name).size() >= count; }, std::chrono::seconds(30));
}

// The /proc entry lasts until the parent reaps the process, so false also means reaped. The
// default pid of -1 gives false.
bool processExists(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

} // namespace tvx::test
