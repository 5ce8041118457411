// Files of the operating system the library reads: the BIOS identity under
// /sys/class/dmi and the interrupt list in /proc. Every one is opened at
// systemPath(real path): the real path on a device, the same path inside a
// fixture tree when a test has put one in place. Reads are bounded and never
// block; a file that is missing or unreadable gives an error code.
#pragma once

#include "ErrorCodes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zent {

constexpr const char* kBiosDatePath = "/sys/class/dmi/id/bios_date";
constexpr const char* kInterruptsPath = "/proc/interrupts";
// The interrupt name the controller's driver registers.
constexpr const char* kControllerInterrupt = "vlox";

// The path a file of the system is read at: root + path. The root is ""
// unless setSystemRoot put a folder in its place; setSystemRoot returns the
// root it replaces.
std::string systemPath(const char* path);
std::string setSystemRoot(const std::string& root);

// The first line of a text: the bytes before the first line feed or NUL.
std::string_view firstLineOf(std::string_view text);

// A file of /sys holds at most one page; no more than this is read of it.
constexpr size_t kMaxFirstLine = 4096;

// The first line of a file, of at most kMaxFirstLine bytes: 110 when the
// file cannot be opened, 30 when reading fails or the file is empty, else 0.
Code readFirstLine(const std::string& path, std::string& line);

// Looks for a line that ends with white space (blank or tab) followed by the
// name, in a text fed in pieces of any size. Keeps only the end of the
// current line, so the memory it needs does not grow with the text.
class InterruptScanner {
public:
    static constexpr size_t kMaxName = 31;
    // A name longer than kMaxName or empty is never found.
    explicit InterruptScanner(std::string_view name);

    void feed(const char* data, size_t n);
    // After the last piece: a last line without line feed counts as well.
    void finish();
    bool found() const { return hit; }

private:
    void endOfLine();
    // Appends n bytes of the current line, keeping its last nameLength + 1.
    void keepEnd(const char* data, size_t n);

    char name[kMaxName + 1] = {};
    size_t nameLength = 0;
    char tail[kMaxName + 1] = {}; // the last nameLength + 1 bytes of the current line
    size_t tailLength = 0;
    bool hit = false;
};

// /proc/interrupts of a large machine runs to a few hundred kilobytes; a file
// beyond this is not a list of interrupts.
constexpr uint64_t kMaxInterruptsBytes = uint64_t(16) << 20;

// Whether the interrupt list at path has a line ending with white space and
// the name: 110 when the file cannot be opened, 30 when reading fails or the
// file exceeds kMaxInterruptsBytes, else 0 with found set.
Code scanInterrupts(const std::string& path, std::string_view name, bool& found);

} // namespace zent
