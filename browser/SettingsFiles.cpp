#include "SettingsFiles.h"

#include "RegularFile.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace plumex {

namespace {

enum class Lookup { Found, Absent, Failed };

// The value of key in one file's bytes, parsed by the toolkit's own store
// from a copy in memory: an anonymous file that only this process reaches,
// opened again by the store through /proc/self/fd.
Lookup lookUp(const QByteArray& bytes, const QString& key, QVariant* value, QString* error)
{
    const int fd = ::memfd_create("plumex-settings", MFD_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("no copy in memory: ") + regularfile::errnoText(errno);
        return Lookup::Failed;
    }
    const char* at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = QStringLiteral("no copy in memory: ") + regularfile::errnoText(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return Lookup::Failed;
        }
        at += n;
        left -= n;
    }
    // The store keeps what it parsed of a file under the file's name and
    // takes it again, unread, for a file of that name with the same size
    // and modification time. The descriptors' numbers, and so the names,
    // come back: every copy gets a modification time of its own.
    static std::atomic<qint64> stamp{0};
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(++stamp), 0}};
    if (::futimens(fd, times) != 0) {
        *error = QStringLiteral("no copy in memory: ") + regularfile::errnoText(errno);
        ::close(fd);
        return Lookup::Failed;
    }
    Lookup result = Lookup::Absent;
    {
        const QSettings copy(QStringLiteral("/proc/self/fd/%1").arg(fd), QSettings::IniFormat);
        if (copy.status() == QSettings::AccessError) {
            *error = QStringLiteral("its copy in memory cannot be opened (is /proc mounted?)");
            result = Lookup::Failed;
        } else if (copy.contains(key)) {
            *value = copy.value(key);
            result = Lookup::Found;
        }
    }
    ::close(fd);
    return result;
}

// The files in the order the store looks a key up.
QStringList settingsFiles()
{
    QString org = QCoreApplication::organizationName();
    if (org.isEmpty())
        org = QStringLiteral("Unknown Organization");
    const QString app = QCoreApplication::applicationName();
    const QString appFile = org + QLatin1Char('/') + app + QLatin1String(".conf");
    const QString orgFile = org + QLatin1String(".conf");

    QStringList files;
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/');
    if (!app.isEmpty())
        files << user + appFile;
    files << user + orgFile;
    // The folders of XDG_CONFIG_DIRS: the locations after the user's own.
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    if (!dirs.isEmpty())
        dirs.removeFirst();
    if (!app.isEmpty())
        for (const QString& dir : qAsConst(dirs))
            files << dir + QLatin1Char('/') + appFile;
    for (const QString& dir : qAsConst(dirs))
        files << dir + QLatin1Char('/') + orgFile;
    return files;
}

} // namespace

QVariant readSetting(const QString& key, const QVariant& fallback, QStringList* warnings)
{
    const auto skip = [&](const QString& path, const QString& why) {
        if (warnings)
            *warnings << path + QStringLiteral(": ") + why + QStringLiteral("; skipped");
    };
    for (const QString& path : settingsFiles()) {
        QByteArray bytes;
        const regularfile::Result read = regularfile::readRegular(path, kMaxSettingsFileBytes, &bytes);
        if (read.outcome == regularfile::Outcome::Missing)
            continue;
        if (!read.ok()) {
            skip(path, regularfile::describe(read, kMaxSettingsFileBytes));
            continue;
        }
        QVariant value;
        QString error;
        switch (lookUp(bytes, key, &value, &error)) {
        case Lookup::Found: return value;
        case Lookup::Absent: break;
        case Lookup::Failed: skip(path, error); break;
        }
    }
    return fallback;
}

} // namespace plumex
