// Reading and replacing small files without ever leaving a half-written one.
#pragma once

#include <sys/types.h>

#include <string>

namespace SafeFile {

// Mode and owner to give a written file.
struct Attrs {
    mode_t mode = 0600;
    uid_t uid = static_cast<uid_t>(-1); // -1: leave as created
    gid_t gid = static_cast<gid_t>(-1);
};

// Reads a regular file whole. Anything else (a folder, a pipe, a device) is
// refused: a pipe without a writer would block the caller for good. On
// failure err holds the errno value (EISDIR/EINVAL for the wrong kind).
bool readRegular(const std::string& path, std::string& out, int* err = nullptr);

// Writes all of data to fd (retrying short writes); false with errno set
// when the kernel refuses.
bool writeAll(int fd, const std::string& data);

// Mode and owner of an existing regular file; false when there is none.
bool attrsOf(const std::string& path, Attrs& attrs);

// The name of the temporary file that writeAtomic uses for path.
std::string tempName(const std::string& path);

// Replaces path by data: writes tempName(path) in the same folder, syncs it,
// renames it over path and syncs the folder, so that after a crash the
// file holds either its old or its new content. The new file takes attrs
// when given, else the mode and owner of the old file, else mode 0600.
// On failure the old file is untouched, the temporary file removed and why
// tells what failed.
bool writeAtomic(const std::string& path, const std::string& data, std::string* why = nullptr,
                 const Attrs* attrs = nullptr);

} // namespace SafeFile
