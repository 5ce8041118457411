#include "core/SafeFile.h"

#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace SafeFile {

namespace {

bool fail(std::string* why, const std::string& what, int err)
{
    if (why)
        *why = what + ": " + Log::sysError(err);
    return false;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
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
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool readRegular(const std::string& path, std::string& out, int* err)
{
    auto failed = [&](int e) {
        if (err)
            *err = e;
        return false;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return failed(e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    std::string text;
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
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out.swap(text);
    return true;
}

bool attrsOf(const std::string& path, Attrs& attrs)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    attrs.mode = st.st_mode & 07777;
    attrs.uid = st.st_uid;
    attrs.gid = st.st_gid;
    return true;
}

std::string tempName(const std::string& path) { return path + ".tmp"; }

bool writeAtomic(const std::string& path, const std::string& data, std::string* why, const Attrs* attrs)
{
    Attrs target;
    if (attrs)
        target = *attrs;
    else
        attrsOf(path, target);

    const std::string tmp = tempName(path);
    // O_NOFOLLOW: never write through a link planted at the temporary name;
    // O_NONBLOCK: a pipe there fails at once instead of blocking.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                    0600);
    if (fd < 0)
        return fail(why, "cannot create " + tmp, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd); // not a file of ours: leave it
        return fail(why, "cannot use " + tmp, EINVAL);
    }
    auto abandon = [&](const std::string& what, int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return fail(why, what, err);
    };
    if (::fchmod(fd, target.mode) != 0)
        return abandon("cannot set the mode of " + tmp, errno);
    if ((target.uid != static_cast<uid_t>(-1) || target.gid != static_cast<gid_t>(-1)) &&
        ::fchown(fd, target.uid, target.gid) != 0)
        return abandon("cannot set the owner of " + tmp, errno);
    if (!writeAll(fd, data))
        return abandon("cannot write " + tmp, errno);
    if (::fsync(fd) != 0)
        return abandon("cannot sync " + tmp, errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0)
        return abandon("cannot close " + tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return abandon("cannot rename " + tmp + " to " + path, errno);

    // The rename is durable only once the folder is synced.
    const std::string folder = folderOf(path);
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return fail(why, "cannot open the folder " + folder, errno);
    rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0)
        return fail(why, "cannot sync the folder " + folder, err);
    return true;
}

} // namespace SafeFile
