// The file service's section "fileops" on a private system bus: logos,
// animation, user configuration, certificate and system image between the
// configuration folder and the USB file paths; sources that are no regular
// files; failed copies; links; size limits; the backup worker.
#include "FileOpsFixture.h"
#include "WorkerGate.h"

#include "config/QXACfgParser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

TVX_TEST_SANDBOX("/mnt");

using namespace files;
using tvx::test::readFile;
using tvx::test::writeFile;

namespace {

// The two boot logos go the same ways; a table of their members.
struct LogoKind {
    std::string file;
    const char* existsUsb;
    const char* existsCfg;
    const char* update;
    const char* updatePath;
    const char* remove;
    const char* backup;
    const char* signal;
};
const LogoKind kLogos[] = {
    {kLogo, "ExistsLogoUSB", "ExistsLogoCfg", "UpdateLogoUSB", "UpdateLogoPath", "RemoveLogo", "BackupLogo",
     "BackedupLogo"},
    {kAnimated, "ExistsAnimatedUSB", "ExistsAnimatedCfg", "UpdateAnimatedUSB", "UpdateAnimatedPath",
     "RemoveAnimated", "BackupAnimated", "BackedupAnimated"},
};

// Folder read-only while alive: a tmpfs of its own, remounted read-only.
struct ReadOnlyDir {
    explicit ReadOnlyDir(const std::string& d, const std::map<std::string, std::string>& content) : dir(d)
    {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0)
            return;
        mounted = true;
        for (const auto& [name, text] : content)
            writeFile(in(dir, name), text);
        ok = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyDir()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    std::string dir;
    bool mounted = false;
    bool ok = false;
};

TEST_F(FileOps, LogosFromUsbAndFolderRemovedAndBackedUp)
{
    ASSERT_TRUE(client.subscribe(kIface));
    for (const LogoKind& k : kLogos) {
        SCOPED_TRACE(k.file);
        const std::string cfgLogo = in(kCfg, k.file);
        EXPECT_EQ(call(k.existsCfg, ""), "false");
        EXPECT_EQ(call(k.existsUsb, "u", 0u), "false");
        EXPECT_EQ(call(k.update, "u", 0u), "false");

        // From the first USB path into the configuration folder.
        writeFile(in(kUsb0, k.file), "usb0 " + k.file);
        EXPECT_EQ(call(k.existsUsb, "u", 0u), "true");
        EXPECT_EQ(call(k.existsUsb, "u", 1u), "false");
        EXPECT_EQ(call(k.update, "u", 0u), "true");
        EXPECT_EQ(call(k.existsCfg, ""), "true");
        EXPECT_EQ(content(cfgLogo), "usb0 " + k.file);
        EXPECT_EQ(modeOf(cfgLogo), 0644u);

        // From a folder, with and without the trailing "/".
        writeFile(in(kSrc, k.file), "src " + k.file);
        EXPECT_EQ(call(k.updatePath, "s", kSrc.c_str()), "true");
        EXPECT_EQ(content(cfgLogo), "src " + k.file);
        writeFile(in(kSrc, k.file), "src/ " + k.file);
        EXPECT_EQ(call(k.updatePath, "s", (kSrc + "/").c_str()), "true");
        EXPECT_EQ(content(cfgLogo), "src/ " + k.file);

        // Back to the second USB path, replacing the backup there.
        writeFile(in(kUsb1, k.file), "an older backup");
        EXPECT_EQ(callVoid(k.backup, "u", 1u), "ok");
        auto sigs = client.collect(1);
        ASSERT_EQ(sigs.size(), 1u);
        EXPECT_EQ(sigs[0].member, k.signal);
        EXPECT_EQ(sigs[0].path, kPath);
        EXPECT_EQ(sigs[0].iface, kIface);
        int result = -1;
        ASSERT_GE(sd_bus_message_read(sigs[0].msg, "b", &result), 0);
        EXPECT_EQ(result, 1);
        client.drop(sigs);
        EXPECT_EQ(content(in(kUsb1, k.file)), "src/ " + k.file);

        // Removal, also of what is not there.
        EXPECT_EQ(call(k.remove, ""), "true");
        EXPECT_EQ(call(k.existsCfg, ""), "false");
        EXPECT_EQ(call(k.remove, ""), "true");
        // A backup of nothing fails, and the earlier backup stays.
        EXPECT_EQ(callVoid(k.backup, "u", 1u), "ok");
        sigs = client.collect(1);
        ASSERT_EQ(sigs.size(), 1u);
        ASSERT_GE(sd_bus_message_read(sigs[0].msg, "b", &result), 0);
        EXPECT_EQ(result, 0);
        client.drop(sigs);
        EXPECT_EQ(content(in(kUsb1, k.file)), "src/ " + k.file);
    }
}

// Index 0 is the first USB path, every other the second.
TEST_F(FileOps, IndexSelectsTheUsbPath)
{
    writeFile(in(kUsb1, kLogo), "second");
    writeFile(in(kUsb0, "image.img.gz"), "image");
    struct Case {
        const char* member;
        uint32_t index;
        const char* result;
    } cases[] = {
        {"ExistsLogoUSB", 0, "false"},   {"ExistsLogoUSB", 1, "true"},   {"ExistsLogoUSB", 7, "true"},
        {"ExistsLogoUSB", 0xffffffff, "true"}, {"ExistsImage", 0, "true"}, {"ExistsImage", 1, "false"},
        {"ExistsConfig", 0, "false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.member, "u", c.index), c.result) << c.member << " " << c.index;
    EXPECT_EQ(call("UpdateLogoUSB", "u", 7u), "true");
    EXPECT_EQ(content(in(kCfg, kLogo)), "second");
    // The image's base name is read on each call.
    map->at(ParamNames::ImgBaseName)->setStr("other");
    EXPECT_EQ(call("ExistsImage", "u", 0u), "false");
    writeFile(in(kUsb0, "other.img.gz"), "image");
    EXPECT_EQ(call("ExistsImage", "u", 0u), "true");
    // A base name with a folder in it names no image.
    map->at(ParamNames::ImgBaseName)->setStr("../media/usb0/other");
    EXPECT_EQ(call("ExistsImage", "u", 0u), "false");
}

TEST_F(FileOps, ConfigurationBackupAndImport)
{
    const std::string cfgText = readFile(in(kCfg, kCfgFile));
    const std::string key = "ID=\"Screensaverwaittime\" Value=\"15\"";
    ASSERT_NE(cfgText.find(key), std::string::npos);
    ASSERT_EQ(paramInt(22), 15);

    // A backup replaces the one on the drive.
    writeFile(in(kUsb0, kCfgFile), "an older backup");
    EXPECT_EQ(call("ExistsConfig", "u", 0u), "true");
    EXPECT_EQ(call("BackupConfig", "u", 0u), "true");
    EXPECT_EQ(content(in(kUsb0, kCfgFile)), cfgText);
    EXPECT_EQ(modeOf(in(kUsb0, kCfgFile)), 0644u);
    EXPECT_EQ(call("BackupConfig", "u", 1u), "true");
    EXPECT_EQ(call("ExistsConfig", "u", 1u), "true");

    // An import changes the values in memory, not the file.
    std::string changed = cfgText;
    changed.replace(changed.find(key), key.size(), "ID=\"Screensaverwaittime\" Value=\"33\"");
    writeFile(in(kUsb1, kCfgFile), changed);
    EXPECT_EQ(call("UpdateConfigUSB", "u", 1u), "true");
    EXPECT_EQ(paramInt(22), 33);
    EXPECT_EQ(content(in(kCfg, kCfgFile)), cfgText);

    changed.replace(changed.find("Value=\"33\""), 10, "Value=\"44\"");
    writeFile(in(kSrc, kCfgFile), changed);
    EXPECT_EQ(call("UpdateConfigPath", "s", kSrc.c_str()), "true");
    EXPECT_EQ(paramInt(22), 44);
    EXPECT_EQ(call("UpdateConfigPath", "s", (kSrc + "/").c_str()), "true");

    // A file that is no user configuration changes nothing.
    writeFile(in(kUsb0, kCfgFile), "no xml");
    EXPECT_EQ(call("UpdateConfigUSB", "u", 0u), "false");
    EXPECT_EQ(paramInt(22), 44);
    EXPECT_EQ(call("UpdateConfigPath", "s", "/mnt/nowhere"), "false");
    EXPECT_EQ(content(in(kCfg, kCfgFile)), cfgText);
    EventHandler::Event ev;
    EXPECT_FALSE(SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev)); // no reconfiguration asked for
}

TEST_F(FileOps, WebClientCertificate)
{
    const std::string cert = in(kCfg, kCert);
    writeFile(in(kSrc, "panel.p12"), "first key");
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "panel.p12").c_str()), "true");
    EXPECT_EQ(content(cert), "first key");
    EXPECT_EQ(modeOf(cert), 0600u); // it holds a private key
    // A replacement, also over a certificate of a wider mode.
    ASSERT_EQ(::chmod(cert.c_str(), 0644), 0);
    writeFile(in(kSrc, "new.p12"), "second key");
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "new.p12").c_str()), "true");
    EXPECT_EQ(content(cert), "second key");
    EXPECT_EQ(modeOf(cert), 0600u);
    // A missing source leaves the certificate there was.
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "missing.p12").c_str()), "false");
    EXPECT_EQ(content(cert), "second key");
    EXPECT_EQ(call("RemoveWebClientCert", ""), "true");
    EXPECT_EQ(content(cert), "<none>");
    EXPECT_EQ(call("RemoveWebClientCert", ""), "true");
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "missing.p12").c_str()), "false");
    EXPECT_EQ(content(cert), "<none>");
}

// A source that is no regular file is refused at once: a pipe without a
// writer would otherwise hold the bus thread for good. Another caller is
// answered meanwhile.
TEST_F(FileOps, PipesAndFoldersAsSourcesAnswerFalse)
{
    ASSERT_EQ(::mkfifo(in(kSrc, kLogo).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(in(kSrc, kCfgFile).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(in(kSrc, "cert.p12").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(in(kUsb0, kAnimated).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(in(kUsb0, kCfgFile).c_str(), 0644), 0);
    fs::create_directories(in(kUsb0, kLogo));
    fs::create_directories(in(kSrc, kAnimated));
    writeFile(in(kCfg, kLogo), "old logo");

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::string other;
    std::thread otherCaller([&] {
        BusClient c;
        while (!done) {
            other = answer(c, c.callAt(kPath, kIface, "ExistsLogoCfg", ""));
            ++answered;
        }
    });
    struct Case {
        const char* member;
        bool path;
        std::string arg;
    } cases[] = {
        {"UpdateLogoPath", true, kSrc},        {"UpdateAnimatedPath", true, kSrc}, {"UpdateConfigPath", true, kSrc},
        {"AddWebClientCert", true, in(kSrc, "cert.p12")},
        {"AddWebClientCert", true, kSrc},      {"UpdateLogoUSB", false, ""},       {"UpdateAnimatedUSB", false, ""},
        {"UpdateConfigUSB", false, ""},
    };
    for (const auto& c : cases) {
        // The client's own time-out (10 s) is the deadline.
        const std::string got = c.path ? call(c.member, "s", c.arg.c_str()) : call(c.member, "u", 0u);
        EXPECT_EQ(got, "false") << c.member << " " << c.arg;
    }
    EXPECT_TRUE(tvx::test::waitFor([&] { return answered > 0; }));
    done = true;
    otherCaller.join();
    EXPECT_EQ(other, "true");
    EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
    EXPECT_EQ(paramInt(22), 15);
}

// A copy that fails leaves the old file as it was: a source that is gone,
// a target folder that cannot be written.
TEST_F(FileOps, FailedCopiesLeaveTheOldFile)
{
    writeFile(in(kCfg, kLogo), "old logo");
    writeFile(in(kCfg, kAnimated), "old animation");
    writeFile(in(kCfg, kCert), "old key");
    EXPECT_EQ(call("UpdateLogoUSB", "u", 0u), "false");
    EXPECT_EQ(call("UpdateLogoPath", "s", kSrc.c_str()), "false");
    EXPECT_EQ(call("UpdateAnimatedPath", "s", "/mnt/gone"), "false");
    EXPECT_EQ(call("AddWebClientCert", "s", "/mnt/gone.p12"), "false");
    EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
    EXPECT_EQ(content(in(kCfg, kAnimated)), "old animation");
    EXPECT_EQ(content(in(kCfg, kCert)), "old key");

    // Backups onto a drive mounted read-only.
    {
        ReadOnlyDir ro(kUsb0, {{kCfgFile, "old backup"}, {kLogo, "old logo backup"}});
        ASSERT_TRUE(ro.ok);
        ASSERT_TRUE(client.subscribe(kIface));
        EXPECT_EQ(call("BackupConfig", "u", 0u), "false");
        EXPECT_EQ(callVoid("BackupLogo", "u", 0u), "ok");
        auto sigs = client.collect(1);
        ASSERT_EQ(sigs.size(), 1u);
        int result = -1;
        ASSERT_GE(sd_bus_message_read(sigs[0].msg, "b", &result), 0);
        EXPECT_EQ(result, 0);
        client.drop(sigs);
        EXPECT_EQ(content(in(kUsb0, kCfgFile)), "old backup");
        EXPECT_EQ(content(in(kUsb0, kLogo)), "old logo backup");
    }

    // Updates into a configuration folder that cannot be written.
    writeFile(in(kUsb0, kLogo), "new logo");
    writeFile(in(kSrc, "new.p12"), "new key");
    {
        ReadOnlyDir ro(kCfg, {{kLogo, "old logo"}, {kCert, "old key"}});
        ASSERT_TRUE(ro.ok);
        EXPECT_EQ(call("UpdateLogoUSB", "u", 0u), "false");
        EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "new.p12").c_str()), "false");
        EXPECT_EQ(call("RemoveLogo", ""), "false");
        EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
        EXPECT_EQ(content(in(kCfg, kCert)), "old key");
        // No temporary file is left.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(kCfg))
            ++entries;
        EXPECT_EQ(entries, 2u);
    }
}

// The drive's files and the caller's paths are not followed through links:
// the daemon would read, or overwrite, what the link points to as root.
TEST_F(FileOps, LinksAndPathsThatLeaveTheFolder)
{
    writeFile("/mnt/secret", "secret");
    writeFile(in(kCfg, kLogo), "old logo");
    ASSERT_EQ(::symlink("/mnt/secret", in(kUsb0, kLogo).c_str()), 0);
    ASSERT_EQ(::symlink("/mnt/secret", in(kUsb0, kCfgFile).c_str()), 0);
    EXPECT_EQ(call("UpdateLogoUSB", "u", 0u), "false");
    EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
    EXPECT_EQ(call("UpdateConfigUSB", "u", 0u), "false");

    // A link on the drive where a backup goes is replaced, not written through.
    EXPECT_EQ(call("BackupConfig", "u", 0u), "true");
    EXPECT_EQ(content("/mnt/secret"), "secret");
    struct stat st {};
    ASSERT_EQ(::lstat(in(kUsb0, kCfgFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    ASSERT_EQ(::symlink("/mnt/secret", in(kSrc, "link.p12").c_str()), 0);
    ASSERT_EQ(::symlink("/mnt/secret", in(kSrc, kAnimated).c_str()), 0);
    struct Case {
        const char* member;
        std::string arg;
        const char* result;
    } cases[] = {
        {"AddWebClientCert", in(kSrc, "link.p12"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"UpdateAnimatedPath", kSrc, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"AddWebClientCert", "mnt/secret", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"AddWebClientCert", "/mnt/src/../secret", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"UpdateLogoPath", "/mnt/src/..", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"UpdateConfigPath", "config", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"AddWebClientCert", "", "org.freedesktop.DBus.Error.InvalidArgs"},
        // An empty folder is the root folder.
        {"UpdateLogoPath", "", "false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.member, "s", c.arg.c_str()), c.result) << c.member << " " << c.arg;
    EXPECT_EQ(content(in(kCfg, kCert)), "<none>");
    EXPECT_EQ(content(in(kCfg, kAnimated)), "<none>");
    EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
}

// Files over the limits are refused before anything is copied.
TEST_F(FileOps, SizeLimits)
{
    auto sized = [](const std::string& path, off_t size) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0); // sparse
        ::close(fd);
    };
    sized(in(kSrc, "big.p12"), Service::SFileOps::scmMaxCertFile + 1);
    sized(in(kUsb0, kLogo), Service::SFileOps::scmMaxImageFile + 1);
    sized(in(kSrc, kCfgFile), Service::SFileOps::scmMaxConfigFile + 1);
    const std::string refused = "org.freedesktop.DBus.Error.LimitsExceeded";
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "big.p12").c_str()), refused);
    EXPECT_EQ(call("UpdateLogoUSB", "u", 0u), refused);
    EXPECT_EQ(call("UpdateConfigPath", "s", kSrc.c_str()), refused);
    EXPECT_EQ(content(in(kCfg, kCert)), "<none>");
    EXPECT_EQ(content(in(kCfg, kLogo)), "<none>");

    // At the limit it is copied.
    sized(in(kSrc, "max.p12"), Service::SFileOps::scmMaxCertFile);
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "max.p12").c_str()), "true");
    EXPECT_EQ(fs::file_size(in(kCfg, kCert)), Service::SFileOps::scmMaxCertFile);
}

// What the daemon configuration leaves out makes the operations fail.
TEST_F(FileOps, NotConfigured)
{
    writeFile(in(kUsb0, kLogo), "logo");
    writeFile(in(kUsb0, kCfgFile), readFile(in(kCfg, kCfgFile)));
    for (const char* value : {"sub/qxaconfig.xml", "/mnt/config/qxaconfig.xml", "..", ""}) {
        map->at(ParamNames::CfgFile)->setStr(value);
        for (const char* member : {"ExistsConfig", "BackupConfig", "UpdateConfigUSB"})
            EXPECT_EQ(call(member, "u", 0u), "false") << member << " with CfgFile " << value;
        EXPECT_EQ(call("UpdateConfigPath", "s", kUsb0.c_str()), "false") << value;
    }
    for (const char* value : {"Unused", ""}) {
        map->at(ParamNames::CfgPath)->setStr(value);
        for (const char* member : {"ExistsLogoCfg", "RemoveLogo", "RemoveAnimated", "RemoveWebClientCert"})
            EXPECT_EQ(call(member, ""), "false") << member << " with CfgPath " << value;
        EXPECT_EQ(call("UpdateLogoUSB", "u", 0u), "false") << value;
        EXPECT_EQ(call("UpdateLogoPath", "s", kUsb0.c_str()), "false") << value;
    }
    EXPECT_FALSE(tvx::test::fileExists("Unused"));
    EXPECT_FALSE(tvx::test::fileExists("/" + kLogo));
}

// One USB file path: every index but 0 fails; a logo backup still answers,
// then signals false.
class OneUsbPath : public FileOps {
protected:
    std::vector<std::string> usbPaths() const override { return {kUsb0}; }
};

TEST_F(OneUsbPath, OtherIndexesFail)
{
    writeFile(in(kUsb0, kLogo), "logo");
    writeFile(in(kUsb1, kLogo), "logo");
    writeFile(in(kCfg, kLogo), "logo");
    EXPECT_EQ(call("ExistsLogoUSB", "u", 0u), "true");
    for (uint32_t index : {1u, 2u}) {
        EXPECT_EQ(call("ExistsLogoUSB", "u", index), "false");
        EXPECT_EQ(call("UpdateLogoUSB", "u", index), "false");
        EXPECT_EQ(call("BackupConfig", "u", index), "false");
    }
    ASSERT_TRUE(client.subscribe(kIface));
    EXPECT_EQ(callVoid("BackupLogo", "u", 1u), "ok");
    EXPECT_EQ(callVoid("BackupAnimated", "u", 1u), "ok");
    auto sigs = client.collect(2);
    ASSERT_EQ(sigs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sigs[i].member, i == 0 ? "BackedupLogo" : "BackedupAnimated");
        int result = -1;
        ASSERT_GE(sd_bus_message_read(sigs[i].msg, "b", &result), 0);
        EXPECT_EQ(result, 0);
    }
    client.drop(sigs);
}

// The backup worker takes at most scmMaxJobs backups of callers other than
// root at a time (waiting or running); every one it took ends with its
// signal, also when the daemon stops while they wait; afterwards none is
// taken.
TEST_F(FileOps, BackupWorkerStops)
{
    writeFile(in(kCfg, kLogo), "logo");
    writeFile(in(kCfg, kAnimated), "animated");
    ASSERT_TRUE(client.subscribe(kIface));
    std::mutex* connection = bus->getDBusMtx();
    ASSERT_NE(connection, nullptr);
    const size_t kMax = Service::SFileOps::scmMaxJobs;
    std::vector<bool> accepted;
    {
        // No backup can end meanwhile: each ends with its signal, which
        // waits for the connection's lock.
        std::lock_guard<std::mutex> hold(*connection);
        for (size_t i = 0; i < kMax + 4; ++i)
            accepted.push_back(files->startBackup(0, i % 2 == 1, false) == Service::SFileOps::eBackupQueued);
        // The first one has been copied and waits to signal; the others
        // wait in the queue.
        ASSERT_TRUE(tvx::test::waitFor([] { return tvx::test::fileExists(in(kUsb0, kLogo)); }))
            << "the first backup was not copied";
    }
    std::vector<bool> expected(kMax + 4, false);
    std::fill_n(expected.begin(), kMax, true);
    EXPECT_EQ(accepted, expected);

    files->stopWorker();
    auto sigs = client.collect(kMax);
    ASSERT_EQ(sigs.size(), kMax);
    // The first backup ran whole; the others ran or were dropped (false).
    size_t logos = 0;
    for (size_t i = 0; i < sigs.size(); ++i) {
        logos += sigs[i].member == "BackedupLogo" ? 1 : 0;
        int result = -1;
        ASSERT_GE(sd_bus_message_read(sigs[i].msg, "b", &result), 0);
        if (i == 0) {
            EXPECT_EQ(sigs[i].member, "BackedupLogo");
            EXPECT_EQ(result, 1);
        }
    }
    EXPECT_EQ(logos, kMax / 2);
    client.drop(sigs);

    EXPECT_EQ(callVoid("BackupLogo", "u", 0u), "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_TRUE(client.collect(1, std::chrono::milliseconds(200)).empty());
}

} // namespace

namespace {

// The boolean answer of an asynchronous call into the std::atomic<int> at
// user; -1 for an error.
int storeAnswer(sd_bus_message* m, void* user, sd_bus_error*)
{
    int b = -1;
    if (!sd_bus_message_is_method_error(m, nullptr))
        sd_bus_message_read(m, "b", &b);
    static_cast<std::atomic<int>*>(user)->store(b);
    return 0;
}


// An import that is held on the service's worker (its reading's rotation
// receiver waits): other calls are answered meanwhile, and the import's own
// reply comes once it has ended, with its result. More operations of
// callers other than root than the worker takes are refused with
// LimitsExceeded.
TEST_F(FileOps, CopiesRunBesideTheBusThread)
{
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<bool> reading{false};
    cfg->getParser()->setRotationHandler([&](uint8_t) {
        reading = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    writeFile(in(kSrc, kCfgFile), readFile(in(kCfg, kCfgFile)));

    BusClient importer;
    ASSERT_NE(importer.bus(), nullptr);
    sd_bus_message* import = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(importer.bus(), &import, "com.kestrova.tavrix", kPath, kIface,
                                             "UpdateConfigPath"),
              0);
    ASSERT_GE(sd_bus_message_append(import, "s", kSrc.c_str()), 0);
    std::atomic<int> answered{-1};
    ASSERT_GE(sd_bus_call_async(importer.bus(), nullptr, import, storeAnswer, &answered, 0), 0);
    sd_bus_message_unref(import);
    ASSERT_GE(sd_bus_flush(importer.bus()), 0);
    ASSERT_TRUE(tvx::test::waitFor([&] { return reading.load(); }));

    // The bus thread answers others while the import waits.
    EXPECT_EQ(paramInt(22), 15);
    EXPECT_EQ(call("ExistsLogoCfg", ""), "false");
    // The worker takes a bounded number of operations of callers other
    // than root (each backup over a connection of its own).
    const int refused = tvx::test::runAs(65534, 65534, [&] {
        int n = 0;
        for (size_t i = 0; i < Service::SFileOps::scmMaxJobs + 2; ++i) {
            BusClient other;
            sd_bus_message* reply = other.callAt(kPath, kIface, "BackupLogo", "u", 0u);
            n += !reply && other.lastError == "org.freedesktop.DBus.Error.LimitsExceeded";
            sd_bus_message_unref(reply);
        }
        return n;
    });
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(answered.load(), -1);

    held.unlock();
    ASSERT_TRUE(tvx::test::waitFor([&] {
        sd_bus_process(importer.bus(), nullptr);
        sd_bus_wait(importer.bus(), 10000);
        return answered.load() != -1;
    }));
    EXPECT_EQ(answered.load(), 1);
    cfg->getParser()->setRotationHandler(nullptr);
}

} // namespace

namespace {

// A copy into the configuration folder and then the removal of the same
// file, sent one after the other without waiting: the removal runs after
// the copy (the worker is held meanwhile, so the copy waits, and the
// removal with it), and the file is gone once both are answered.
TEST_F(FileOps, ARemovalAfterACopyComesAfterIt)
{
    writeFile(in(kSrc, kLogo), "new logo");
    writeFile(in(kSrc, kAnimated), "new animation");
    writeFile(in(kSrc, "cert.p12"), "new certificate");
    struct Case {
        const char* copy;
        std::string source;
        const char* remove;
        std::string target;
    } cases[] = {
        {"UpdateLogoPath", kSrc, "RemoveLogo", kLogo},
        {"UpdateAnimatedPath", kSrc, "RemoveAnimated", kAnimated},
        {"AddWebClientCert", in(kSrc, "cert.p12"), "RemoveWebClientCert", kCert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        writeFile(in(kCfg, c.target), "old");
        tvx::test::WorkerGate gate;
        ASSERT_TRUE(gate.hold(*files, true));
        std::atomic<int> copied{-2}, removed{-2};
        ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, "com.kestrova.tavrix", kPath, kIface, c.copy,
                                           storeAnswer, &copied, "s", c.source.c_str()),
                  0);
        ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, "com.kestrova.tavrix", kPath, kIface, c.remove,
                                           storeAnswer, &removed, ""),
                  0);
        // The copy is taken (the connection's next call waits for it).
        ASSERT_GE(sd_bus_flush(client.bus()), 0);
        ASSERT_TRUE(tvx::test::waitFor([&] { return files->waitingCalls() == 1; }));
        gate.open();
        ASSERT_TRUE(tvx::test::waitFor([&] {
            sd_bus_process(client.bus(), nullptr);
            sd_bus_wait(client.bus(), 10000);
            return copied.load() != -2 && removed.load() != -2;
        }));
        EXPECT_EQ(copied.load(), 1);
        EXPECT_EQ(removed.load(), 1);
        EXPECT_EQ(content(in(kCfg, c.target)), "<none>");
    }
}

} // namespace
