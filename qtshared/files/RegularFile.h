// Opening the files a program reads (logos, animations, style sheets,
// environment files) without ever blocking on what sits at their path: a
// FIFO, a device or a socket is opened non-blocking, seen with fstat and
// refused; only a regular file is read, and still without blocking: a file
// that fstat calls regular but whose read would wait (tracefs's trace_pipe,
// /proc/kmsg) is unreadable. Header-only, so that each program and plug-in
// compiles its own copy (RegularFile.cmake).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace regularfile {

enum class Outcome {
    Ok,
    Missing,    // no file at the path (ENOENT)
    Unopenable, // it cannot be opened (permissions, a loop of links...)
    NotRegular, // a FIFO, a device, a socket or a folder
    TooLarge,   // more bytes than the caller takes
    ReadError,  // a read failed, or it would have waited for data
};

struct Result {
    Outcome outcome = Outcome::Ok;
    // The size fstat reported (for TooLarge: the size seen, or -1 when the
    // file grew beyond the limit while it was read).
    qint64 size = 0;
    // strerror of a failed open or read.
    QString reason;
    bool ok() const { return outcome == Outcome::Ok; }
};

// A path inside the program's compiled-in resources (":/..." or "qrc:/..."):
// nothing else can sit there, so it is opened by name.
inline bool isResource(const QString& path)
{
    return path.startsWith(QLatin1Char(':')) || path.startsWith(QLatin1String("qrc:"));
}

inline QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Opens the path for reading without blocking and keeps the descriptor only
// when it is a regular file. -1 with the reason otherwise. The descriptor is
// close-on-exec and stays non-blocking: a regular file on a disk reads as
// ever, while one of the kernel's files that would wait for data (they
// honour the flag) fails its read with EAGAIN instead.
inline int openRegular(const QString& path, Result* result)
{
    Result r;
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        r.outcome = errno == ENOENT ? Outcome::Missing : Outcome::Unopenable;
        r.reason = errnoText(errno);
        *result = r;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.outcome = Outcome::NotRegular;
        *result = r;
        return -1;
    }
    r.size = qint64(st.st_size);
    *result = r;
    return fd;
}

// Reads a regular file whole, at most maxBytes of it: a larger file (by its
// size, or grown while it is read) is refused without being read to its end.
inline Result readRegular(const QString& path, qint64 maxBytes, QByteArray* data)
{
    Result r;
    data->clear();
    if (isResource(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {Outcome::Missing, 0, file.errorString()};
        if (file.size() > maxBytes)
            return {Outcome::TooLarge, file.size(), QString()};
        *data = file.readAll();
        return {Outcome::Ok, data->size(), QString()};
    }
    const int fd = openRegular(path, &r);
    if (fd < 0)
        return r;
    if (r.size > maxBytes) {
        ::close(fd);
        r.outcome = Outcome::TooLarge;
        return r;
    }
    QByteArray bytes;
    bytes.reserve(int(r.size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.outcome = Outcome::ReadError;
            r.reason = errno == EAGAIN || errno == EWOULDBLOCK
                           ? QStringLiteral("its read would wait for data (not a file on a disk)")
                           : errnoText(errno);
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + qint64(n) > maxBytes) {
            r.outcome = Outcome::TooLarge;
            r.size = -1;
            break;
        }
        bytes.append(buf, int(n));
    }
    ::close(fd);
    if (r.ok())
        *data = std::move(bytes);
    return r;
}

// What went wrong, for a log line: "not a regular file", "No such file...".
inline QString describe(const Result& r, qint64 maxBytes = -1)
{
    switch (r.outcome) {
    case Outcome::Ok: return QString();
    case Outcome::Missing:
    case Outcome::Unopenable: return QStringLiteral("cannot open: %1").arg(r.reason);
    case Outcome::NotRegular: return QStringLiteral("not a regular file");
    case Outcome::TooLarge:
        return r.size >= 0 ? QStringLiteral("%1 bytes, more than the %2 allowed").arg(r.size).arg(maxBytes)
                           : QStringLiteral("more than the %1 bytes allowed").arg(maxBytes);
    case Outcome::ReadError: return QStringLiteral("cannot read: %1").arg(r.reason);
    }
    return QString();
}

} // namespace regularfile
