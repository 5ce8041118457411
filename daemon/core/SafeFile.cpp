/*
 * Replaces files by writing a temporary file beside the target, syncing it, renaming it over the
 * target and syncing the folder. writeAtomic and copyAtomic share that sequence through
 * replaceWith and differ in the step that fills the file. Reading starts at openRegular, which
 * checks type and size on the open descriptor; readRegular and copyRegular build on it. Failures
 * travel as errno values, so they are saved before a clean-up call can overwrite them.
 * removeLeftovers recognises the temporary names replaceWith makes, and keepAs gives a file a
 * second name or, failing that, a copy.
 */
#include "core/SafeFile.h"

#include "core/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace SafeFile {

namespace {

// replaceWith builds temporary names from these two constants and removeLeftovers matches against
// them, so both sides have to keep using the same values.
constexpr char kTempInfix[] = ".tmp";
constexpr size_t kTempRandom = 6; // the XXXXXX of mkostemp

bool fail(std::string* why, const std::string& what, int err)
{
    if (why)
        *why = what + ": " + Log::sysError(err);
    return false;
}

// "/a/b.xml" gives "/a", "/b.xml" gives "/" and a bare "b.xml" gives ".", so the result can always
// be opened as a folder.
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool syncFolder(const std::string& folder, std::string* why)
{
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return fail(why, "cannot open the folder " + folder, errno);
    int rc = ::fsync(dfd);
    // close may change errno, so the result of fsync is kept first.
    int err = errno;
    ::close(dfd);
    if (rc != 0)
        return fail(why, "cannot sync the folder " + folder, err);
    return true;
}

} // namespace

bool writeAll(int fd, const std::string& data)
{
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A write of nothing sets no errno and would keep this loop turning for good, so it is
        // reported as an I/O error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int openRegular(const std::string& path, size_t maxSize, off_t* size, int* err, Links links)
{
    auto failed = [&](int e) {
        if (err)
            *err = e;
        return -1;
    };
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return failed(errno);
    struct stat st {};
    // The checks look at the descriptor, not at the path again: the file checked is the one later
    // read, even if the path is renamed in between.
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return failed(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // A file of exactly maxSize bytes is accepted.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) {
        ::close(fd);
        return failed(EFBIG);
    }
    if (size)
        *size = st.st_size;
    return fd;
}

bool readRegular(const std::string& path, std::string& out, size_t maxSize, int* err)
{
    auto failed = [&](int e) {
        if (err)
            *err = e;
        return false;
    };
    off_t size = 0;
    int fd = openRegular(path, maxSize, &size, err);
    if (fd < 0)
        return false;
    std::string text;
    // The size is only a hint for the allocation. Files under /proc report 0 and still have
    // content, so the loop reads until read returns 0.
    text.reserve(static_cast<size_t>(size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return failed(e);
        }
        if (n == 0)
            break;
        // The file may grow while it is read.
        if (text.size() + static_cast<size_t>(n) > maxSize) {
            ::close(fd);
            return failed(EFBIG);
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // out changes only here, after a complete read; on failure the caller's string keeps its old
    // content.
    out.swap(text);
    return true;
}

std::string readErrorText(int err, size_t maxSize)
{
    if (err == EINVAL)
        return "not a regular file";
    if (err == EFBIG)
        return "larger than " + std::to_string(maxSize) + " bytes";
    return Log::sysError(err);
}

// Follows links, as stat does. attrs is left untouched on failure, and writeAtomic relies on this
// to keep its defaults.
bool attrsOf(const std::string& path, Attrs& attrs)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    attrs.mode = st.st_mode & 07777;
    attrs.uid = st.st_uid;
    attrs.gid = st.st_gid;
    return true;
}

// Walks only the links at the last component by hand; links among the folders are followed by the
// kernel in each lookup.
bool resolveLinks(const std::string& path, std::string& target)
{
    std::string cur = path;
    // As many links as the kernel follows in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A failing lstat also ends the walk with success, so the caller meets the error when it
        // uses the target.
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = cur; // not there (yet), or no link
            return true;
        }
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
        // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
        // shortened name and is refused.
        if (n <= 0 || static_cast<size_t>(n) >= buf.size())
            return false;
        std::string next(buf.data(), static_cast<size_t>(n));
        // A relative link counts from the folder of the link: "/etc/x.xml" pointing to
        // "data/x.xml" becomes "/etc/data/x.xml".
        if (next[0] != '/')
            next = folderOf(cur) + "/" + next;
        cur = next;
    }
    errno = ELOOP;
    return false;
}

namespace {

// A failure while the temporary file is written: what failed and its errno.
struct Failure {
    std::string what;
    int err = 0;
};

// Replaces target with what fill writes: a fresh temporary file next to it
// (O_EXCL, so nothing left at any fixed name, be it a file, a link or a
// folder, can block the save or be written through), synced, renamed over
// target, then the folder synced. fill(fd, tmp, failure) returns false with
// failure set; the temporary file is removed on every failure.
template <typename Fill>
bool replaceWith(const std::string& target, std::string* why, Fill fill)
{
    // For "/etc/a.xml" the template is "/etc/a.xml.tmpXXXXXX"; mkostemp writes the name it chose
    // back into tmp. Staying in the target's folder lets the rename replace the file in one step,
    // without crossing file systems.
    std::string tmp = target + kTempInfix + std::string(kTempRandom, 'X');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(why, "cannot create a temporary file next to " + target, errno);
    // err is taken by value, so the close and unlink here cannot alter the reported error.
    auto abandon = [&](const std::string& what, int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return fail(why, what, err);
    };
    Failure failure;
    if (!fill(fd, tmp, failure))
        return abandon(failure.what, failure.err);
    // Without this sync before the rename, a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0)
        return abandon("cannot sync " + tmp, errno);
    int rc = ::close(fd);
    // Linux frees the descriptor even when close fails. Closing it again in abandon could hit a
    // file another thread has just opened under the same number.
    fd = -1;
    if (rc != 0)
        return abandon("cannot close " + tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return abandon("cannot rename " + tmp + " to " + target, errno);
    // The rename is durable only once the folder is synced.
    return syncFolder(folderOf(target), why);
}

bool setFailure(Failure& failure, const std::string& what, int err)
{
    failure.what = what;
    failure.err = err;
    return false;
}

} // namespace

bool writeAtomic(const std::string& path, const std::string& data, std::string* why, const Attrs* attrs)
{
    std::string target;
    if (!resolveLinks(path, target))
        return fail(why, "cannot follow the link " + path, errno ? errno : ELOOP);
    // Given attrs win, else those of the old file. When there is no old file attrsOf changes
    // nothing, and the defaults stand: 0600, owner as created.
    Attrs mode;
    if (attrs)
        mode = *attrs;
    else
        attrsOf(target, mode);
    return replaceWith(target, why, [&](int fd, const std::string& tmp, Failure& f) {
        // Mode and owner are set before any data goes in. fchmod is not subject to the umask.
        if (::fchmod(fd, mode.mode) != 0)
            return setFailure(f, "cannot set the mode of " + tmp, errno);
        // An id of -1 tells fchown to leave that one alone; with both at -1 the call is skipped.
        if ((mode.uid != static_cast<uid_t>(-1) || mode.gid != static_cast<gid_t>(-1)) &&
            ::fchown(fd, mode.uid, mode.gid) != 0)
            return setFailure(f, "cannot set the owner of " + tmp, errno);
        if (!writeAll(fd, data))
            return setFailure(f, "cannot write " + tmp, errno);
        return true;
    });
}

bool copyAtomic(int srcFd, off_t size, const std::string& dest, mode_t mode, std::string* why)
{
    if (size < 0)
        return fail(why, "cannot copy to " + dest, EINVAL);
    return replaceWith(dest, why, [&](int fd, const std::string& tmp, Failure& f) {
        // A file system without modes (FAT) may refuse; the file then keeps
        // the 0600 (or less) it was made with, never more than was asked.
        if (::fchmod(fd, mode) != 0) {
            const int e = errno;
            struct stat st {};
            // Accepts the refusal only if the file has no bit beyond mode. With 0600 on the file,
            // a wanted 0644 passes, while 0444 fails because of the extra 0200.
            if (::fstat(fd, &st) != 0 || (st.st_mode & 07777 & ~mode) != 0)
                return setFailure(f, "cannot set the mode of " + tmp, e);
        }
        // Exactly size bytes from the start, whatever the source's position.
        off_t offset = 0;
        while (offset < size) {
            // Asks for at most 1 GiB per call. sendfile may move less; it advances offset itself
            // and leaves the position of srcFd alone, so the loop continues from offset.
            const size_t chunk = static_cast<size_t>(std::min<off_t>(size - offset, off_t{1} << 30));
            ssize_t n = ::sendfile(fd, srcFd, &offset, chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return setFailure(f, "cannot copy to " + tmp, errno);
            if (n == 0)
                return setFailure(f,
                                  "the source ended after " + std::to_string(offset) + " of " + std::to_string(size) +
                                      " bytes",
                                  EIO);
        }
        return true;
    });
}

bool copyRegular(const std::string& source, const std::string& dest, size_t maxSize, mode_t mode, Links links,
                 std::string* why, int* err)
{
    off_t size = 0;
    int e = 0;
    int fd = openRegular(source, maxSize, &size, &e, links);
    // openRegular sets e only when it fails, so a 0 here tells the caller that any later failure
    // came from the copy.
    if (err)
        *err = e;
    if (fd < 0) {
        if (why)
            *why = "cannot read " + source + ": " + readErrorText(e, maxSize);
        return false;
    }
    const bool ok = copyAtomic(fd, size, dest, mode, why);
    ::close(fd);
    return ok;
}

// A temporary file of a save still in progress looks the same as a leftover, so this must not run
// while one is under way.
int removeLeftovers(const std::string& path)
{
    std::string target;
    if (!resolveLinks(path, target))
        return 0;
    const std::string folder = folderOf(target);
    const std::string prefix = baseOf(target) + kTempInfix;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // For "a.xml" the name must be "a.xml.tmp" plus exactly six characters, 15 in all;
        // "a.xml.tmp" itself is kept.
        if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string file = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link or folder with a matching name stays.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

bool keepAs(const std::string& path, const std::string& copy, std::string* why)
{
    std::string target;
    if (!resolveLinks(path, target))
        return fail(why, "cannot follow the link " + path, errno ? errno : ELOOP);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return fail(why, "cannot keep " + target, errno);
    if (!S_ISREG(st.st_mode))
        return fail(why, "cannot keep " + target, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    struct stat old {};
    // link refuses an existing name, so the old copy goes first. A folder is left in place and
    // makes the link fail.
    if (::lstat(copy.c_str(), &old) == 0 && !S_ISDIR(old.st_mode))
        ::unlink(copy.c_str());
    // A second name: nothing is copied, whatever the size.
    if (::link(target.c_str(), copy.c_str()) == 0)
        return syncFolder(folderOf(copy), why);
    // Another file system, one without hard links, or too many names on the file: for these a copy
    // can still work. Other errors end here.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK)
        return fail(why, "cannot keep " + target + " as " + copy, errno);
    std::string content;
    int err = 0;
    if (!readRegular(target, content, scmMaxConfigFile, &err)) {
        if (why)
            *why = "cannot read " + target + ": " + readErrorText(err, scmMaxConfigFile);
        return false;
    }
    // Passed on explicitly, since writeAtomic would otherwise look for mode and owner at the
    // copy's name, where the old file has been removed.
    Attrs attrs;
    attrsOf(target, attrs);
    return writeAtomic(copy, content, why, &attrs);
}

} // namespace SafeFile
