#include "core/Utils.h"

#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SafeFile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

// C-locale classes, independent of the current locale.
bool isAlnumOrPunct(unsigned char c) { return c > 0x20 && c < 0x7f; }
bool isBlankC(unsigned char c) { return c == ' ' || c == '\t'; }

bool readCell(const std::string& path, uint32_t& value, const char* prefix)
{
    value = 0;
    if (path == ParamNames::Unused)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char buf[4] = {0, 0, 0, 0};
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (n < 0) {
        LOG_ERROR << prefix << Log::sysError(err) << "\n";
        return false;
    }
    if (n == 0) {
        LOG_ERROR << "Failed to read: " << path << "!\n";
        return false;
    }
    // A short file (a property of 8 or 16 bits) is read as a big-endian
    // number of the bytes present.
    for (ssize_t i = 0; i < n; ++i)
        value = (value << 8) | buf[i];
    return true;
}

} // namespace

void removeNonAlNumChars(std::string& s)
{
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return !isAlnumOrPunct(static_cast<unsigned char>(c)); }),
            s.end());
}

void removeNonChars(std::string& s)
{
    s.erase(std::remove_if(s.begin(), s.end(),
                           [](char c) {
                               auto u = static_cast<unsigned char>(c);
                               return !isAlnumOrPunct(u) && !isBlankC(u);
                           }),
            s.end());
}

void lTrim(std::string& s)
{
    auto it = std::find_if(s.begin(), s.end(), [](char c) { return isAlnumOrPunct(static_cast<unsigned char>(c)); });
    s.erase(s.begin(), it);
}

void rTrim(std::string& s)
{
    auto it = std::find_if(s.rbegin(), s.rend(), [](char c) { return isAlnumOrPunct(static_cast<unsigned char>(c)); });
    s.erase(it.base(), s.end());
}

int stoiSafe(const std::string& s)
{
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

std::istream& getlineSafe(std::istream& is, std::string& line)
{
    line.clear();
    try {
        std::istream::sentry se(is, true);
        if (!se)
            return is;
        std::streambuf* sb = is.rdbuf();
        for (;;) {
            int c = sb->sbumpc();
            if (c == '\n')
                return is;
            if (c == '\r') {
                if (sb->sgetc() == '\n')
                    sb->sbumpc();
                return is;
            }
            if (c == std::streambuf::traits_type::eof()) {
                if (line.empty())
                    is.setstate(std::ios::eofbit);
                return is;
            }
            line += static_cast<char>(c);
        }
    } catch (...) {
        LOG_ERROR << "Utils: getlineSafe failed\n";
    }
    return is;
}

std::string readStringProp(const std::string& path)
{
    if (path == ParamNames::Unused)
        return std::string();
    std::ifstream f(path);
    if (!f.is_open()) {
        LOG_WARNING << "Failed to open " << path << "\n";
        return std::string();
    }
    std::string line;
    getlineSafe(f, line);
    f.close();
    removeNonChars(line);
    lTrim(line);
    rTrim(line);
    return line;
}

bool writeStringProp(const std::string& path, const std::string& value)
{
    if (path == ParamNames::Unused)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_WARNING << "Failed to open " << path << "\n";
        return false;
    }
    // A value the attribute file rejects is a failed write.
    bool ok = SafeFile::writeAll(fd, value);
    if (!ok)
        LOG_WARNING << "Failed to write " << path << ": " << Log::sysError(errno) << "\n";
    if (::close(fd) != 0 && ok) {
        ok = false;
        LOG_WARNING << "Failed to write " << path << ": " << Log::sysError(errno) << "\n";
    }
    return ok;
}

bool readStringPropQuiet(const std::string& path, std::string& value, int* err)
{
    if (path == ParamNames::Unused) {
        if (err)
            *err = ENOENT;
        return false;
    }
    std::string text;
    if (!SafeFile::readRegular(path, text, SafeFile::scmMaxSmallFile, err))
        return false;
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.erase(end);
    removeNonChars(text);
    lTrim(text);
    rTrim(text);
    value.swap(text);
    return true;
}

bool writeStringPropQuiet(const std::string& path, const std::string& value, int* err)
{
    auto failed = [&](int e) {
        if (err)
            *err = e;
        return false;
    };
    if (path == ParamNames::Unused)
        return failed(ENOENT);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failed(errno);
    // A folder cannot be opened for writing; a pipe or device is refused.
    struct stat st {};
    int e = 0;
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    if (e != 0) {
        ::close(fd);
        return failed(e);
    }
    if (!SafeFile::writeAll(fd, value)) {
        e = errno;
        ::close(fd);
        return failed(e);
    }
    if (::close(fd) != 0)
        return failed(errno);
    return true;
}

uint8_t readParamUInt8(const std::string& path)
{
    uint32_t v = 0;
    if (!readCell(path, v, "readParamUInt8 failed: "))
        return 0;
    return static_cast<uint8_t>(v & 0xff);
}

uint32_t readParamUInt32(const std::string& path)
{
    uint32_t v = 0;
    if (!readCell(path, v, ""))
        return 0;
    return v;
}

std::string shownText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (out.size() == 64)
            return out + "...";
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return out;
}

namespace {
std::atomic<bool> gHeapLimited{false};
} // namespace

void limitHeapRetention()
{
    // Blocks of 2 MiB and more (a user file read or imported, bus messages
    // beyond that size) are mapped on their own and given back when freed;
    // a fixed threshold keeps that so after such a block was freed.
    constexpr int kMapped = 2 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMapped);
    // The heaps serve the smaller blocks, among them the bus messages a
    // caller may send in bulk (a MiB each). A heap's free top is given back
    // only when it exceeds the largest such block: the buffer of a message
    // freed at the top stays for the next one. (With the default 128 KiB,
    // every message of a MiB cost the bus thread a madvise and some 230
    // page faults to take the same pages again.)
    mallopt(M_TRIM_THRESHOLD, kMapped + 256 * 1024);
    // The number of heaps stays glibc's (eight per core): every thread has
    // one of its own, so the bus thread never waits for the lock of a heap
    // in which the file service's worker builds or trims a document of tens
    // of MiB.
    gHeapLimited = true;
}

void returnFreedHeap()
{
    if (gHeapLimited)
        malloc_trim(0);
}
