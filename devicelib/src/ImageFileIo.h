// Image files on disk for the file transfers: a stream buffer on a file
// descriptor, an image file opened for reading, and the file an upload
// writes (a temporary file beside the target, renamed over it only when the
// upload succeeded).
#pragma once

#include "ErrorCodes.h"

#include <streambuf>
#include <string>

namespace zent {

// A stream buffer reading and writing a file descriptor directly (no
// buffering of its own, so a seek needs no flush). A failing read or write
// puts the stream in error (badbit); the end of the file is no error.
class FdStreamBuf : public std::streambuf {
public:
    explicit FdStreamBuf(int fd)
        : fd(fd)
    {
    }
    int descriptor() const { return fd; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    int fd;
    char one = 0; // the get area of underflow
};

// An image file opened for reading: only a regular file is accepted (a pipe,
// a device or a folder would never end or block); it is opened without
// blocking and without becoming a controlling terminal.
class ImageFileReader {
public:
    ImageFileReader() = default;
    ~ImageFileReader();
    ImageFileReader(const ImageFileReader&) = delete;
    ImageFileReader& operator=(const ImageFileReader&) = delete;

    // 0, or 5 when the file cannot be opened or is not a regular file.
    Code open(const char* path);
    int descriptor() const { return fd; }
    // Closes the file: 0, or 5 when closing failed.
    Code close();

private:
    int fd = -1;
};

// The file an upload writes. It is created beside the target path under a
// name of its own; commit() makes it the target (synced to the disk first,
// with the mode of the file it replaces), discard() removes it. A file that
// is neither committed nor discarded is removed by the destructor, so an
// upload that fails never touches an existing file at the path.
class UploadFile {
public:
    UploadFile() = default;
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // 0, or 5 when the path is unusable: it names something other than a
    // regular file (or a link to one) or a file the caller may not write,
    // its folder does not exist, or the temporary file cannot be created.
    Code create(const char* path);
    int descriptor() const { return fd; }
    // Syncs, closes and renames the temporary file over the target: 0 or 5.
    Code commit();
    void discard();

private:
    std::string target;
    std::string temporary;
    int fd = -1;
    bool replaces = false;
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
};

} // namespace zent
