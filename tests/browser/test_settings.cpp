// The browser's settings files (the home address): which file's value is
// taken, as the toolkit's default store takes it (checked against the store
// itself wherever it can read the files without being held), for the
// layouts a panel has: unreadable files, folders, the folders of
// XDG_CONFIG_DIRS, read-only mounts and temporary folders; and FIFOs, files
// whose read waits, devices and oversized files at any of the paths, which
// are passed over without being waited on or read, beside the user's own
// settings.
#include "BlockingFileAt.h"
#include "FifoAt.h"
#include "SettingsFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

using namespace tvx::test;
namespace fs = std::filesystem;

// A read-only mount of the cases' own, and the toolkit's own settings folder
// (its SettingsPath), which its store does not read.
TVX_TEST_SANDBOX("/mnt/plxro", "/etc/xdg");

namespace {

const char* const kReadOnly = "/mnt/plxro";
const QString kKey = QStringLiteral("MainWindow/home");
const QString kFallback = QStringLiteral("http://fallback.invalid/");
constexpr uid_t kNobody = 65534;

// Where a file lies: the user's folder, two folders of XDG_CONFIG_DIRS, one
// on the read-only mount, and the toolkit's settings folder; the program's
// file (Kestrova/Plumex.conf) or the organisation's (Kestrova.conf).
enum class At { UserApp, UserOrg, Sys1App, Sys1Org, Sys2App, Sys2Org, ReadOnlyOrg, LibraryApp };
// What lies there.
enum class Kind {
    Text,       // a settings file, mode 0644
    Unreadable, // the same, mode 0600 of root's (the cases read it as another user)
    Folder,
    Fifo,
    Blocking, // regular to fstat, its read waits
    TooLarge, // one byte beyond the bound
    Device,   // a link to /dev/zero
};
struct Put {
    At at;
    Kind kind;
    std::string home; // the value of MainWindow/home in a Text or Unreadable file
};
// TMPDIR: as it is, or a folder on the read-only mount.
enum class Tmp { AsIs, ReadOnly };

struct Row {
    const char* name;
    std::vector<Put> files;
    // XDG_CONFIG_DIRS, by the folders' names ("s1", "s2", "ro"); null: unset.
    const char* dirs;
    Tmp tmp;
    bool asNobody;     // read by uid 65534
    std::string want;  // the value taken, empty for the fallback
    At skipped;        // the file passed over with a warning, when skipWhy is set
    const char* skipWhy;
    bool storeReads;   // the toolkit's store can read this layout (no FIFO...)
};

// The cases' folders, made once: the store keeps the user's folder it saw
// first for the whole process.
struct Folders {
    TempDir base{"plxset"};
    std::string home = base.file("home");
    std::string s1 = base.file("s1");
    std::string s2 = base.file("s2");
    std::string ro = std::string(kReadOnly) + "/xdg";
    std::string library = QLibraryInfo::location(QLibraryInfo::SettingsPath).toStdString();
};
Folders& folders()
{
    static Folders f;
    return f;
}

std::string pathOf(At at)
{
    const Folders& f = folders();
    switch (at) {
    case At::UserApp: return f.home + "/Kestrova/Plumex.conf";
    case At::UserOrg: return f.home + "/Kestrova.conf";
    case At::Sys1App: return f.s1 + "/Kestrova/Plumex.conf";
    case At::Sys1Org: return f.s1 + "/Kestrova.conf";
    case At::Sys2App: return f.s2 + "/Kestrova/Plumex.conf";
    case At::Sys2Org: return f.s2 + "/Kestrova.conf";
    case At::ReadOnlyOrg: return f.ro + "/Kestrova.conf";
    case At::LibraryApp: return f.library + "/Kestrova/Plumex.conf";
    }
    return {};
}

std::string folderOf(const std::string& name)
{
    const Folders& f = folders();
    return name == "s1" ? f.s1 : name == "s2" ? f.s2 : f.ro;
}

// Every file written gets a modification time of its own: the store takes
// a file it has read before again, unread, when its name, size and time
// are the same.
void stamp(const std::string& path)
{
    static time_t next = 1000;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {++next, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void emptyFolder(const std::string& dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir + "/Kestrova", ec);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir + "/Kestrova").c_str(), 0755);
}

// The program's names and the user's folder, the same for every case.
void useFolders()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Plumex"));
    ::chmod(folders().base.path().c_str(), 0755);
    ::setenv("XDG_CONFIG_HOME", folders().home.c_str(), 1);
}

bool remount(bool readOnly)
{
    return ::mount(nullptr, kReadOnly, nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
}

// Reads as another user: the thread's file-system identity, and with it the
// permission checks, are uid 65534's until the end of the scope.
class AsNobody {
public:
    AsNobody() : was(::setfsuid(kNobody)) {}
    ~AsNobody() { ::setfsuid(was); }
    bool ok() const { return ::setfsuid(kNobody) == int(kNobody); }

private:
    int was;
};

class SettingsFiles : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { useFolders(); }

    void SetUp() override
    {
        ASSERT_EQ(folders().library, "/etc/xdg") << "the toolkit's settings folder is not the one sandboxed";
        ASSERT_TRUE(remount(false));
        const Folders& f = folders();
        for (const std::string& d : {f.home, f.s1, f.s2, f.ro, f.library})
            emptyFolder(d);
        std::error_code ec;
        fs::create_directories(std::string(kReadOnly) + "/tmp", ec);
        ::chmod((std::string(kReadOnly) + "/tmp").c_str(), 01777);
        for (const char* name : {"XDG_CONFIG_DIRS", "TMPDIR"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }

    void TearDown() override
    {
        held.clear();
        EXPECT_TRUE(remount(false));
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void put(const Put& p)
    {
        const std::string path = pathOf(p.at);
        const std::string text = "; written by hand\n[General]\nunknown=1\n[MainWindow]\nhome=" + p.home +
                                 "\nsize=@Size(640 480)\n[Other]\nhome=not this one\n";
        switch (p.kind) {
        case Kind::Text:
        case Kind::Unreadable:
            writeFile(path, text);
            ::chmod(path.c_str(), p.kind == Kind::Text ? 0644 : 0600);
            stamp(path);
            break;
        case Kind::Folder: ::mkdir(path.c_str(), 0755); break;
        case Kind::Fifo:
            held.push_back(std::make_shared<FifoAt>(path));
            break;
        case Kind::Blocking: {
            // A reader held in it is let go: a fault fails on the result.
            auto blocking = std::make_shared<BlockingFileAt>(path, true);
            ASSERT_TRUE(blocking->ok()) << "neither tracefs nor /proc/kmsg";
            held.push_back(blocking);
            break;
        }
        case Kind::TooLarge: {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
            ASSERT_EQ(::ftruncate(fd, plumex::kMaxSettingsFileBytes + 1), 0);
            ::close(fd);
            break;
        }
        case Kind::Device: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::vector<std::shared_ptr<void>> held;
};

TEST_P(SettingsFiles, TakesTheValueTheStoreTakes)
{
    const Row& row = GetParam();
    for (const Put& p : row.files) {
        put(p);
        if (HasFatalFailure())
            return;
    }
    if (row.dirs) {
        std::string dirs;
        const std::string names = row.dirs;
        for (size_t from = 0; from <= names.size();) {
            const size_t colon = std::min(names.find(':', from), names.size());
            dirs += (dirs.empty() ? "" : ":") + folderOf(names.substr(from, colon - from));
            from = colon + 1;
        }
        ::setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_DIRS");
    }
    if (row.tmp == Tmp::ReadOnly)
        ::setenv("TMPDIR", (std::string(kReadOnly) + "/tmp").c_str(), 1);
    ASSERT_TRUE(remount(true));

    const QString want = row.want.empty() ? kFallback : QString::fromStdString(row.want);
    QStringList warnings;
    QString got, store;
    {
        std::unique_ptr<AsNobody> nobody;
        if (row.asNobody) {
            nobody = std::make_unique<AsNobody>();
            ASSERT_TRUE(nobody->ok());
        }
        got = plumex::readSetting(kKey, kFallback, &warnings).toString();
        if (row.storeReads)
            store = QSettings().value(kKey, kFallback).toString();
    }
    EXPECT_EQ(got.toStdString(), want.toStdString()) << warnings.join('\n').toStdString();
    if (row.storeReads)
        EXPECT_EQ(store.toStdString(), want.toStdString()) << "the toolkit's own store takes another value";
    if (row.skipWhy) {
        const QString line = QString::fromStdString(pathOf(row.skipped)) + QStringLiteral(": ") +
                             QString::fromLatin1(row.skipWhy) + QStringLiteral("; skipped");
        EXPECT_EQ(warnings, QStringList{line});
    } else {
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    }
}

const char* const kNotRegular = "not a regular file";
const char* const kDenied = "cannot open: Permission denied";

INSTANTIATE_TEST_SUITE_P(
    Layouts, SettingsFiles,
    ::testing::Values(
        // Files that cannot be read are passed over, as the store passes
        // them over: the next file that holds the key counts.
        Row{"UnreadableSystemFileBesideTheUsersOwn",
            {{At::UserApp, Kind::Text, "http://u/"}, {At::Sys1Org, Kind::Unreadable, "http://s/"}}, "s1", Tmp::AsIs,
            true, "http://u/", At::UserApp, nullptr, true},
        Row{"UnreadableUserFile",
            {{At::UserApp, Kind::Unreadable, "http://u/"}, {At::Sys1App, Kind::Text, "http://s/"}}, "s1",
            Tmp::AsIs, true, "http://s/", At::UserApp, kDenied, true},
        Row{"UnreadableSystemFile",
            {{At::Sys1App, Kind::Unreadable, "http://s1/"}, {At::Sys2App, Kind::Text, "http://s2/"}}, "s1:s2",
            Tmp::AsIs, true, "http://s2/", At::Sys1App, kDenied, true},
        Row{"FolderAtTheUsersFile", {{At::UserApp, Kind::Folder, ""}, {At::Sys1Org, Kind::Text, "http://s/"}},
            "s1", Tmp::AsIs, false, "http://s/", At::UserApp, kNotRegular, true},
        // No folder of the program's is needed.
        Row{"ReadOnlyTemporaryFolder", {{At::UserApp, Kind::Text, "http://u/"}}, "s1", Tmp::ReadOnly, false,
            "http://u/", At::UserApp, nullptr, true},
        Row{"SystemFolderAndTemporaryFolderOnAReadOnlyMount", {{At::ReadOnlyOrg, Kind::Text, "http://s/"}}, "ro",
            Tmp::ReadOnly, false, "http://s/", At::UserApp, nullptr, true},
        // The folders of XDG_CONFIG_DIRS, in the store's order: the
        // program's files of all folders before the organisation's.
        Row{"OtherFoldersThanTheToolkitsOwn", {{At::LibraryApp, Kind::Text, "http://lib/"}}, "s1", Tmp::AsIs, false,
            "", At::UserApp, nullptr, true},
        Row{"ProgramsFileOfALaterFolderFirst",
            {{At::Sys1Org, Kind::Text, "http://s1/"}, {At::Sys2App, Kind::Text, "http://s2/"}}, "s1:s2", Tmp::AsIs,
            false, "http://s2/", At::UserApp, nullptr, true},
        // What cannot be read without waiting, or whole, is passed over
        // without being waited on: the next file that holds the key counts,
        // and the user's own settings still come first.
        Row{"FifoAtASystemFileBesideTheUsersOwn",
            {{At::UserApp, Kind::Text, "http://u/"}, {At::Sys1Org, Kind::Fifo, ""}}, "s1", Tmp::AsIs, false,
            "http://u/", At::UserApp, nullptr, false},
        Row{"FifoAtASystemFile", {{At::Sys1App, Kind::Fifo, ""}, {At::Sys2Org, Kind::Text, "http://s2/"}}, "s1:s2",
            Tmp::AsIs, false, "http://s2/", At::Sys1App, kNotRegular, false},
        Row{"DeviceAtASystemFile", {{At::Sys1App, Kind::Device, ""}, {At::Sys1Org, Kind::Text, "http://s/"}}, "s1",
            Tmp::AsIs, false, "http://s/", At::Sys1App, kNotRegular, false},
        Row{"FileWhoseReadWaitsAtASystemFile",
            {{At::Sys1App, Kind::Blocking, ""}, {At::Sys1Org, Kind::Text, "http://s/"}}, "s1", Tmp::AsIs, false,
            "http://s/", At::Sys1App, "cannot read: its read would wait for data (not a file on a disk)", false},
        Row{"OversizedSystemFile", {{At::Sys1App, Kind::TooLarge, ""}, {At::Sys2App, Kind::Text, "http://s2/"}},
            "s1:s2", Tmp::AsIs, false, "http://s2/", At::Sys1App, "1048577 bytes, more than the 1048576 allowed",
            false},
        Row{"FifoAtTheUsersFile", {{At::UserApp, Kind::Fifo, ""}, {At::Sys1Org, Kind::Text, "http://s/"}}, "s1",
            Tmp::AsIs, false, "http://s/", At::UserApp, kNotRegular, false},
        Row{"OversizedUsersFile", {{At::UserOrg, Kind::TooLarge, ""}, {At::Sys2App, Kind::Text, "http://s/"}},
            "s1:s2", Tmp::AsIs, false, "http://s/", At::UserOrg, "1048577 bytes, more than the 1048576 allowed",
            false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The copies in memory never stand for one another: two files of the same
// size read one after the other (the first without the key), over and
// over, each time with new values, and the first then with the key.
TEST(SettingsFilesCopies, SameSizedFilesInTurnKeepTheirOwnValues)
{
    useFolders();
    ::setenv("XDG_CONFIG_DIRS", folders().base.file("none").c_str(), 1);
    emptyFolder(folders().home);
    const std::string app = pathOf(At::UserApp), org = pathOf(At::UserOrg);
    for (int i = 0; i < 200; ++i) {
        const std::string a(1, char('a' + i % 26)), b(1, char('a' + (i + 7) % 26));
        writeFile(app, "[OtherWin]\nhome=.." + a + "\n");
        writeFile(org, "[MainWindow]\nhome=" + b + "\n");
        ASSERT_EQ(fs::file_size(app), fs::file_size(org));
        EXPECT_EQ(plumex::readSetting(kKey, kFallback, nullptr).toString().toStdString(), b);
        writeFile(app, "[MainWindow]\nhome=" + a + "\n");
        ASSERT_EQ(fs::file_size(app), fs::file_size(org));
        EXPECT_EQ(plumex::readSetting(kKey, kFallback, nullptr).toString().toStdString(), a);
    }
}

} // namespace
