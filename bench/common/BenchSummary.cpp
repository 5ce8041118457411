/*
 * Strips the summary option from the command line and appends tab-separated result lines to the
 * file it names. The constructor leaves an open descriptor in fd, or -1 when the option is absent,
 * and that value decides whether figure() writes or returns at once. Each record is formatted as a
 * complete string first and then handed to write().
 */
#include "BenchSummary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

constexpr const char* kOption = "--summary";

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// NaN, infinities and negative values count as not measured; zero is a valid measurement.
bool measured(double v) { return std::isfinite(v) && v >= 0; }

// Tabs and line ends would break the line's columns.
std::string field(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// Builds seven columns, keeping the tabs even around empty ones so that positions stay fixed. A
// value of 30 with a floor of 20 gives the ratio 1.5; a floor of 0 prints as a value but leaves
// the ratio empty, which avoids dividing by zero.
std::string line(const std::string& name, double value, const std::string& unit, const std::string& floorName,
                 double floorValue, double goal)
{
    const bool hasFloor = !floorName.empty();
    std::string l = field(name);
    l += '\t';
    l += measured(value) ? number(value) : "";
    l += '\t';
    l += field(unit);
    l += '\t';
    l += field(floorName);
    l += '\t';
    l += hasFloor && measured(floorValue) ? number(floorValue) : "";
    l += '\t';
    if (hasFloor && measured(value) && measured(floorValue) && floorValue > 0)
        l += number(value / floorValue);
    l += '\t';
    l += goal > 0 ? number(goal) : "";
    return l;
}

} // namespace

Summary::Summary(int& argc, char** argv)
{
    const size_t n = std::strlen(kOption);
    const char* path = nullptr;
    int out = 1;
    // Compacts argv in place: out never passes i, so no unread argument is overwritten. If the
    // option is repeated, the last path wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kOption) == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a file name\n", argv[0], kOption);
                std::exit(2);
            }
            path = argv[++i];
        } else if (std::strncmp(argv[i], kOption, n) == 0 && argv[i][n] == '=') {
            path = argv[i] + n + 1;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // Keeps the null terminator that argv has by convention at its new end.
    argv[argc] = nullptr;
    if (path == nullptr)
        return;
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s %s: %s\n", argv[0], kOption, path, std::strerror(errno));
        std::exit(2);
    }
}

Summary::~Summary()
{
    if (fd >= 0)
        ::close(fd);
}

void Summary::figure(const std::string& name, double value, const std::string& unit, const std::string& floorName,
                     double floorValue, double goal)
{
    if (fd < 0)
        return;
    // One write per line, unbuffered: forked children never repeat it.
    const std::string l = line(name, value, unit, floorName, floorValue, goal) + '\n';
    size_t done = 0;
    // A write may take only part of the line, so continue from done; an interrupted call is
    // retried.
    while (done < l.size()) {
        const ssize_t w = ::write(fd, l.data() + done, l.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            std::fprintf(stderr, "summary: %s\n", w < 0 ? std::strerror(errno) : "nothing written");
            return;
        }
        done += static_cast<size_t>(w);
    }
}

void Summary::figure(const std::string& name, double value, const std::string& unit)
{
    figure(name, value, unit, std::string(), 0, 0);
}

} // namespace bench
