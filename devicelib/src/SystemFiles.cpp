/*
 * Reads the first line of small system files and scans the interrupt list for a line ending in a
 * given name. Both readers open without blocking, retry calls interrupted by a signal, and close
 * the descriptor on success and on a read error alike. The scanner takes the text in pieces and
 * carries just the end of the current line from one to the next, so finish has to follow the last
 * piece before found is asked.
 */
#include "SystemFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zent {

namespace {

std::mutex rootMutex;
// The string is built on first use, so it exists even for a caller that runs during static
// initialisation. Callers hold rootMutex while they touch it.
std::string& rootFolder()
{
    static std::string root;
    return root;
}

// Opens for reading without blocking (a fixture could be a FIFO) and
// without handing the descriptor to children.
int openForReading(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// read() that is not cut short by a signal: bytes read, 0 at the end, -1.
ssize_t readSome(int fd, char* buffer, size_t n)
{
    ssize_t got;
    do {
        got = ::read(fd, buffer, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::string systemPath(const char* path)
{
    std::lock_guard<std::mutex> lock(rootMutex);
    return rootFolder() + path;
}

std::string setSystemRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(rootMutex);
    std::string old = rootFolder();
    rootFolder() = root;
    return old;
}

std::string_view firstLineOf(std::string_view text)
{
    // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
    size_t end = text.find_first_of(std::string_view("\n\0", 2));
    return end == std::string_view::npos ? text : text.substr(0, end);
}

Code readFirstLine(const std::string& path, std::string& line)
{
    int fd = openForReading(path);
    if (fd < 0)
        return kOpenFailed;
    char buffer[kMaxFirstLine];
    size_t used = 0;
    Code rc = kOk;
    while (used < sizeof buffer) {
        ssize_t got = readSome(fd, buffer + used, sizeof buffer - used);
        if (got < 0) {
            rc = kReadFault;
            break;
        }
        if (got == 0)
            break;
        const size_t before = used;
        used += static_cast<size_t>(got);
        // Earlier pieces held no line feed, so searching the new bytes is enough.
        if (std::memchr(buffer + before, '\n', static_cast<size_t>(got)))
            break;
    }
    ::close(fd);
    if (rc != kOk)
        return rc;
    if (used == 0)
        return kReadFault; // no first line to read
    line.assign(firstLineOf(std::string_view(buffer, used)));
    return kOk;
}

InterruptScanner::InterruptScanner(std::string_view wanted)
{
    if (!wanted.empty() && wanted.size() <= kMaxName) {
        std::memcpy(name, wanted.data(), wanted.size());
        nameLength = wanted.size();
    }
}

void InterruptScanner::feed(const char* data, size_t n)
{
    while (n > 0) {
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', n));
        const size_t length = newline ? static_cast<size_t>(newline - data) : n;
        keepEnd(data, length);
        if (!newline)
            break;
        endOfLine();
        data += length + 1;
        n -= length + 1;
    }
}

void InterruptScanner::keepEnd(const char* data, size_t n)
{
    const size_t keep = nameLength + 1;
    if (n >= keep) {
        std::memcpy(tail, data + n - keep, keep);
        tailLength = keep;
        return;
    }
    // Drops the oldest bytes to make room. For a four-byte name keep is 5: with five bytes held
    // and two arriving, the first two go and three are moved to the front.
    if (tailLength + n > keep) {
        const size_t drop = tailLength + n - keep;
        std::memmove(tail, tail + drop, tailLength - drop);
        tailLength -= drop;
    }
    std::memcpy(tail + tailLength, data, n);
    tailLength += n;
}

void InterruptScanner::finish()
{
    if (tailLength > 0)
        endOfLine();
}

void InterruptScanner::endOfLine()
{
    // The blank must be there, so a name that starts its line has a tail one byte too short and
    // does not match. Trailing characters after the name prevent a match too.
    if (nameLength > 0 && tailLength == nameLength + 1 && isBlank(tail[0]) &&
        std::memcmp(tail + 1, name, nameLength) == 0)
        hit = true;
    tailLength = 0;
}

Code scanInterrupts(const std::string& path, std::string_view name, bool& found)
{
    int fd = openForReading(path);
    if (fd < 0)
        return kOpenFailed;
    InterruptScanner scanner(name);
    char buffer[16384];
    uint64_t total = 0;
    Code rc = kOk;
    for (;;) {
        ssize_t got = readSome(fd, buffer, sizeof buffer);
        if (got < 0) {
            rc = kReadFault;
            break;
        }
        if (got == 0)
            break;
        total += static_cast<uint64_t>(got);
        if (total > kMaxInterruptsBytes) {
            rc = kReadFault;
            break;
        }
        scanner.feed(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (rc != kOk)
        return rc;
    // Reached after a complete read; on an error found keeps the caller's value.
    scanner.finish();
    found = scanner.found();
    return kOk;
}

} // namespace zent
