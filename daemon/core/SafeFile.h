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

// What openRegular does with a symbolic link as the path's last component.
enum class Links { Follow, Refuse };

// Opens a regular file for reading, without blocking (O_NONBLOCK) and
// without becoming the caller's terminal: anything else (a folder, a pipe, a
// device) is refused at once, as is a file over maxSize bytes and, with
// Links::Refuse, a symbolic link. Returns the descriptor (the caller closes
// it) with the file's size in size, or -1 with the errno value in err:
// EISDIR for a folder, EINVAL for another kind of file, EFBIG for a file over
// the limit, ELOOP for a refused link, else what open or fstat gave.
int openRegular(const std::string& path, size_t maxSize, off_t* size, int* err = nullptr,
                Links links = Links::Follow);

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

// Puts a copy of exactly size bytes from the start of the regular file
// open at srcFd (see openRegular) at dest, as writeAtomic writes: a new
// temporary file with a unique name in dest's folder (dest + ".tmp" and six
// characters) gets the bytes (sendfile, no buffer of ours), is synced and
// renamed over dest, and the folder is synced; only then is the copy done.
// Unlike writeAtomic, a symbolic link at dest is replaced, not followed. The
// new file gets mode (where the file system cannot store it, it keeps the
// temporary file's 0600 or less). A source that ends before size bytes is a
// failure. On failure dest is untouched, the temporary file removed and why
// tells what failed.
bool copyAtomic(int srcFd, off_t size, const std::string& dest, mode_t mode, std::string* why = nullptr);

// openRegular(source, maxSize, ..., links), then copyAtomic to dest. On
// failure err holds the errno value of the open (see openRegular), or 0
// when the copy itself failed.
bool copyRegular(const std::string& source, const std::string& dest, size_t maxSize, mode_t mode, Links links,
                 std::string* why = nullptr, int* err = nullptr);

// Removes the temporary files that saves of path interrupted by a crash
// left behind (regular files named as writeAtomic names them). For the
// start-up of the file's one writer; returns how many were removed.
int removeLeftovers(const std::string& path);

// Keeps the file at path (links followed) also under the name copy, which
// is replaced: as a second name of the same file where the file system
// allows it, else as a copy (at most scmMaxConfigFile bytes).
bool keepAs(const std::string& path, const std::string& copy, std::string* why = nullptr);

} // namespace SafeFile
