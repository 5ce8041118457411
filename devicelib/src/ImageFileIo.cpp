/*
 * Gives image files their descriptor-level access: a stream buffer over a descriptor, a reader for
 * existing files, and an upload that replaces its target in one step. The buffer holds at most one
 * byte read ahead and writes straight through, so the descriptor's position is at most one byte
 * past the stream's. An upload goes through create, then writing, then commit; until the rename in
 * commit the old file stays as it was, and discard or the destructor removes the temporary file.
 */
#include "ImageFileIo.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zent {

namespace {

// Thrown out of a failing read; the stream catches it and sets badbit.
struct ReadFailed {};

ssize_t readSome(int fd, char* buffer, size_t n)
{
    ssize_t got;
    // A signal that interrupts the call before any data arrives is no error, so the read is
    // repeated.
    do
        got = ::read(fd, buffer, n);
    while (got < 0 && errno == EINTR);
    return got;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A file directly under the root belongs to "/", since the part before its slash is empty:
    // "/a" gives "/", "/x/y" gives "/x", and a bare name gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// ---- FdStreamBuf ----------------------------------------------------------------

FdStreamBuf::int_type FdStreamBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    ssize_t got = readSome(fd, &one, 1);
    // An exception, because returning eof would make a read error look like a normal end of file.
    if (got < 0)
        throw ReadFailed{};
    if (got == 0)
        return traits_type::eof();
    setg(&one, &one, &one + 1);
    return traits_type::to_int_type(one);
}

std::streamsize FdStreamBuf::xsgetn(char* s, std::streamsize n)
{
    std::streamsize done = 0;
    // The byte underflow read ahead comes first in the stream; after that the data goes directly
    // into the caller's buffer.
    while (done < n && gptr() < egptr()) {
        s[done++] = *gptr();
        gbump(1);
    }
    while (done < n) {
        ssize_t got = readSome(fd, s + done, static_cast<size_t>(n - done));
        if (got < 0)
            throw ReadFailed{};
        // A count below n means the end of the file was reached, since an error throws instead.
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c)
{
    // Nothing is ever held back for writing, so a call without a character has nothing to flush
    // and succeeds.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n)
{
    // A byte read ahead by underflow lies behind the file position.
    if (gptr() < egptr()) {
        // Steps back over the unread byte so that the write lands at the stream's position, then
        // drops it so that a later read cannot return stale data.
        if (::lseek(fd, -static_cast<off_t>(egptr() - gptr()), SEEK_CUR) < 0)
            return 0;
        setg(nullptr, nullptr, nullptr);
    }
    std::streamsize done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, s + done, static_cast<size_t>(n - done));
        if (put < 0 && errno == EINTR)
            continue;
        // A result of 0 also ends the loop, which could otherwise spin forever; the short count
        // tells the stream that the write failed.
        if (put <= 0)
            break;
        done += put;
    }
    return done;
}

FdStreamBuf::pos_type FdStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode)
{
    int whence = SEEK_SET;
    if (dir == std::ios_base::cur) {
        whence = SEEK_CUR;
        // With the descriptor at 11 and one byte unread, the stream stands at 10; a query with
        // offset 0 thus seeks by -1 and returns 10.
        off -= egptr() - gptr(); // the byte read ahead, if any
    } else if (dir == std::ios_base::end) {
        whence = SEEK_END;
    }
    setg(nullptr, nullptr, nullptr);
    const off_t at = ::lseek(fd, static_cast<off_t>(off), whence);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
}

FdStreamBuf::pos_type FdStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

// ---- ImageFileReader ------------------------------------------------------------

ImageFileReader::~ImageFileReader()
{
    close();
}

Code ImageFileReader::open(const char* path)
{
    close();
    if (!path)
        return kAccessDenied;
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the type is checked only
    // afterwards, on the open descriptor, so it is that of the file actually read.
    int f = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0)
        return kAccessDenied;
    struct stat st {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return kAccessDenied;
    }
    fd = f;
    return kOk;
}

Code ImageFileReader::close()
{
    if (fd < 0)
        return kOk;
    const int rc = ::close(fd);
    // Cleared even when close fails, because the number may already belong to another file and
    // must not be closed again.
    fd = -1;
    return rc == 0 ? kOk : kAccessDenied;
}

// ---- UploadFile -----------------------------------------------------------------

UploadFile::~UploadFile()
{
    discard();
}

Code UploadFile::create(const char* path)
{
    // Drops an upload still in progress, so one object holds at most one temporary file.
    discard();
    if (!path || !*path)
        return kAccessDenied;
    std::string where = path;
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // The upload replaces the file the link points to, not the link.
            char resolved[PATH_MAX];
            // A link whose target does not exist is refused here. On success st describes the
            // target, and the checks below then apply to it.
            if (!::realpath(path, resolved) || ::stat(resolved, &st) != 0)
                return kAccessDenied;
            where = resolved;
        }
        // Only a regular file the caller may write is replaced.
        if (!S_ISREG(st.st_mode) || ::access(where.c_str(), W_OK) != 0)
            return kAccessDenied;
        replaces = true;
        mode = st.st_mode & 07777;
        owner = st.st_uid;
        group = st.st_gid;
    } else if (errno == ENOENT) {
        replaces = false;
    } else {
        return kAccessDenied;
    }
    // Shared by all uploads of the process, so two to the same target get different names.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary file sits beside the target because a rename cannot cross file systems.
        std::string name = where + ".zent-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL refuses a name that already exists, and the loop then tries the next number. The
        // mode, cut by the umask, is final only for a new file; commit copies the old one when
        // replacing.
        int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
        if (f >= 0) {
            fd = f;
            temporary = std::move(name);
            target = std::move(where);
            return kOk;
        }
        if (errno != EEXIST)
            return kAccessDenied;
    }
    return kAccessDenied;
}

Code UploadFile::commit()
{
    if (fd < 0 || temporary.empty())
        return kAccessDenied;
    if (replaces) {
        // As the file it replaces: its owner where we may, then its mode.
        (void)::fchown(fd, owner, group);
        (void)::fchmod(fd, mode);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    bool ok = ::fsync(fd) == 0;
    // close stands left of && so that it runs even after a failed fsync.
    ok = ::close(fd) == 0 && ok;
    fd = -1;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        discard();
        return kAccessDenied;
    }
    // The temporary name no longer exists, and clearing it keeps discard from trying to remove it.
    temporary.clear();
    // The new name reaches the disk with the folder.
    int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return kOk;
}

// May be called at any time and repeatedly: after a successful commit, or without a create, both
// tests fail and nothing happens.
void UploadFile::discard()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
}

} // namespace zent
