// Reading and replacing small files without ever leaving a half-written one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace SafeFile {

// Size limits of the files the daemon reads: one-line and NAME=VALUE files
// (markers, environment and address files), and XML configuration files.
constexpr size_t scmMaxSmallFile = 64 * 1024;
constexpr size_t scmMaxConfigFile = 4 * 1024 * 1024;

// Mode and owner to give a written file.
struct Attrs {
    mode_t mode = 0600;
    uid_t uid = static_cast<uid_t>(-1); // -1: leave as created
    gid_t gid = static_cast<gid_t>(-1);
};

// Reads a regular file whole, at most maxSize bytes. Anything else (a
// folder, a pipe, a device) is refused without blocking: a pipe without a
// writer would block the caller for good. A larger file is refused before
// anything is read. On failure err holds the errno value: EISDIR for a
// folder, EINVAL for another kind of file, EFBIG for a file over the limit.
bool readRegular(const std::string& path, std::string& out, size_t maxSize, int* err = nullptr);

// The text of a readRegular failure for a log line: "not a regular file",
// "larger than N bytes", or the system's text of err.
std::string readErrorText(int err, size_t maxSize);

// Writes all of data to fd (retrying short writes); false with errno set
// when the kernel refuses.
bool writeAll(int fd, const std::string& data);

// Mode and owner of an existing regular file; false when there is none.
bool attrsOf(const std::string& path, Attrs& attrs);

// The file a path names after following its symbolic links (the path itself
// when it is none). The file need not exist; false when the links cannot
// be followed (a loop, an unreadable link).
bool resolveLinks(const std::string& path, std::string& target);

// Replaces the file at path by data. A symbolic link at path is followed:
// its target is replaced and the link stays. The data goes to a new
// temporary file with a unique name (path of the target + ".tmp" and six
// characters) in the target's folder, which is synced, renamed over the
// target and the folder synced, so that after a crash the file holds either
// its old or its new content. The new file takes attrs when given, else the
// mode and owner of the old file, else mode 0600. On failure the old file is
// untouched, the temporary file removed and why tells what failed. Nothing
// found at the target's name + ".tmp" (a leftover of a crash, a link, a
// folder) stands in the way.
bool writeAtomic(const std::string& path, const std::string& data, std::string* why = nullptr,
                 const Attrs* attrs = nullptr);

// Removes the temporary files that saves of path interrupted by a crash
// left behind (regular files named as writeAtomic names them). For the
// start-up of the file's one writer; returns how many were removed.
int removeLeftovers(const std::string& path);

// Keeps the file at path (links followed) also under the name copy, which
// is replaced: as a second name of the same file where the file system
// allows it, else as a copy (at most scmMaxConfigFile bytes).
bool keepAs(const std::string& path, const std::string& copy, std::string* why = nullptr);

} // namespace SafeFile
