// A caller of the file service that is not root has the daemon read for it
// only what it could read itself: the paths it names are opened with its
// user and group.
#include "FileOpsFixture.h"
#include "../usercfg/UserCfgFixture.h"

#include "core/CallerBudget.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

TVX_TEST_SANDBOX("/mnt");

using namespace files;
using tvx::test::writeFile;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// One call by a process of the user nobody: "true", "false" or the error.
std::string asNobody(const char* member, const std::string& arg)
{
    static const char* const kResults[] = {"true",
                                           "false",
                                           "org.freedesktop.DBus.Error.AccessDenied",
                                           "org.freedesktop.DBus.Error.InvalidArgs",
                                           "org.freedesktop.DBus.Error.LimitsExceeded",
                                           "other"};
    const int other = 5;
    const int rc = tvx::test::runAs(kNobody, kNogroup, [&] {
        BusClient c;
        if (!c.bus())
            return other;
        const std::string got = answer(c, c.callAt(kPath, kIface, member, "s", arg.c_str()));
        for (int i = 0; i < other; ++i)
            if (got == kResults[i])
                return i;
        return other;
    });
    return rc < 0 ? "no child" : kResults[rc];
}

class Callers : public FileOps {
protected:
    void SetUp() override
    {
        FileOps::SetUp();
        // /mnt/src: open to all; /mnt/private: root's only.
        ASSERT_EQ(::chmod("/mnt", 0755), 0);
        ASSERT_EQ(::chmod(kSrc.c_str(), 0755), 0);
        fs::create_directories(kPrivate);
        ASSERT_EQ(::chmod(kPrivate.c_str(), 0700), 0);
        for (const std::string& dir : {kSrc, kPrivate})
            for (const std::string& name : {kLogo, kAnimated, kCfgFile, std::string("cert.p12")})
                file(in(dir, name), dir + " " + name, 0644);
        // Readable by root's group only.
        file(in(kSrc, "group.p12"), "group", 0640);
        ASSERT_EQ(::symlink(kPrivate.c_str(), kLinkToPrivate.c_str()), 0);
        writeFile(in(kCfg, kLogo), "old logo");
    }
    void file(const std::string& path, const std::string& text, mode_t mode)
    {
        writeFile(path, text);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    const std::string kPrivate = "/mnt/private";
    const std::string kLinkToPrivate = "/mnt/src/private";
};

TEST_F(Callers, ReadOnlyWhatTheCallerMayRead)
{
    const std::string denied = "org.freedesktop.DBus.Error.AccessDenied";
    struct Case {
        const char* member;
        std::string arg;
        std::string result;
    } cases[] = {
        {"UpdateLogoPath", kPrivate, denied},
        {"UpdateAnimatedPath", kPrivate, denied},
        {"UpdateConfigPath", kPrivate, denied},
        {"AddWebClientCert", in(kPrivate, "cert.p12"), denied},
        {"UpdateLogoPath", kLinkToPrivate, denied},          // through a link to a folder
        {"AddWebClientCert", in(kSrc, "group.p12"), denied}, // no group of the daemon's
        {"AddWebClientCert", in(kPrivate, "missing.p12"), denied},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asNobody(c.member, c.arg), c.result) << c.member << " " << c.arg;
    EXPECT_EQ(content(in(kCfg, kLogo)), "old logo");
    EXPECT_EQ(content(in(kCfg, kAnimated)), "<none>");
    EXPECT_EQ(content(in(kCfg, kCert)), "<none>");
    EXPECT_EQ(paramInt(22), 15);

    // What nobody may read is copied, with the daemon's rights into the
    // daemon's folder.
    EXPECT_EQ(asNobody("UpdateLogoPath", kSrc), "true");
    EXPECT_EQ(content(in(kCfg, kLogo)), kSrc + " " + kLogo);
    EXPECT_EQ(asNobody("AddWebClientCert", in(kSrc, "cert.p12")), "true");
    EXPECT_EQ(content(in(kCfg, kCert)), kSrc + " cert.p12");
    EXPECT_EQ(modeOf(in(kCfg, kCert)), 0600u);
    EXPECT_EQ(asNobody("UpdateLogoPath", "/mnt/nothing"), "false");

    // The bus thread has the daemon's rights again: root's call reads the
    // private folder.
    EXPECT_EQ(call("UpdateLogoPath", "s", kPrivate.c_str()), "true");
    EXPECT_EQ(content(in(kCfg, kLogo)), kPrivate + " " + kLogo);
    EXPECT_EQ(call("AddWebClientCert", "s", in(kSrc, "group.p12").c_str()), "true");
}

// A user configuration of nobody's, imported by nobody: an entry beyond the
// limits of what callers may make the daemon keep refuses the whole file,
// and nothing changes; one at the limits is taken.
TEST_F(Callers, ImportsStayWithinTheLimits)
{
    const std::string dir = "/mnt/nobody";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNogroup), 0);
    auto favourites = [](const char* kind, size_t count, size_t size) {
        std::vector<usercfg::Entry> out;
        for (size_t i = 1; i <= count; ++i) {
            std::string url = "http://" + std::to_string(i) + "/";
            url.resize(std::max(size, url.size()), 'u');
            out.emplace_back(std::string("Favorites_") + kind + std::to_string(i), url);
        }
        return out;
    };
    auto with = [](std::vector<usercfg::Entry> a, const std::vector<usercfg::Entry>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string limits = "org.freedesktop.DBus.Error.LimitsExceeded";
    struct Case {
        const char* what;
        std::vector<usercfg::Entry> entries;
        std::string result;
    } cases[] = {
        {"1,001 favourites", favourites("Web", 1001, 0), limits},
        // The lists an import installs are the caller's: half a list at most.
        {"501 favourites", favourites("Web", CallerBudget::scmOthersMaxFavourites + 1, 0), limits},
        {"a favourite over 4 KiB", favourites("VNC", 1, 4097), limits},
        {"a host name over 64 KiB", {{"Hostname", std::string(64 * 1024 + 1, 'h')}}, limits},
        {"a key text over 64 KiB", {{"Key1", std::string(64 * 1024 + 1, 'k')}}, limits},
        {"favourites over the budget", with(favourites("Web", 300, 4096), favourites("VNC", 300, 4096)), limits},
        {"values over the budget (quotes take six bytes)",
         {{"Hostname", std::string(60 * 1024, '"')},
          {"InternetAddress", std::string(60 * 1024, '"')},
          {"Subnetmask", std::string(60 * 1024, '"')},
          {"DefaultGateway", std::string(60 * 1024, '"')},
          {"Key1", std::string(60 * 1024, '"')},
          {"Key2", std::string(60 * 1024, '"')}},
         limits},
        {"at the limits",
         with(favourites("Web", CallerBudget::scmOthersMaxFavourites, 64), {{"Hostname", std::string(64 * 1024, 'h')}}),
         "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string hostname = map->at(ParamNames::Hostname)->getStr();
        const size_t webBefore = SettingsDB::getInstance()->getWebList()->size();
        file(in(dir, kCfgFile), usercfg::cfgText(c.entries), 0644);
        ASSERT_EQ(::chown(in(dir, kCfgFile).c_str(), kNobody, kNogroup), 0);
        EXPECT_EQ(asNobody("UpdateConfigPath", dir), c.result);
        if (c.result != "true") {
            EXPECT_EQ(map->at(ParamNames::Hostname)->getStr(), hostname);
            EXPECT_EQ(SettingsDB::getInstance()->getWebList()->size(), webBefore);
        }
    }
    EXPECT_EQ(SettingsDB::getInstance()->getWebList()->size(), CallerBudget::scmOthersMaxFavourites);
    EXPECT_EQ(map->at(ParamNames::Hostname)->getStr(), std::string(64 * 1024, 'h'));
    EXPECT_LE(CallerBudget::usedAll(), CallerBudget::scmBytes);
}

} // namespace

namespace {

// Eight callers of nobody's at full speed, each alternating a plain read and
// a copy that fails at once: the worker answers each copy and lets go of its
// call while the bus thread dispatches the next ones. The daemon keeps its
// name and answers throughout and afterwards.
TEST_F(Callers, TheWorkerKeepsTheDaemonOnTheBusUnderManyCallers)
{
    const tvx::test::WorkerStress stress = tvx::test::workerStress(kNobody, kNogroup, 8, 8000);
    EXPECT_EQ(stress.failed, 0) << stress.firstFault << " (after " << stress.rounds << " rounds in all)";
    EXPECT_EQ(stress.rounds, 8u * 8000u);
    EXPECT_TRUE(tvx::test::nameHasOwner(true, "com.kestrova.tavrix"));
    BusClient after;
    ASSERT_NE(after.bus(), nullptr);
    sd_bus_message* reply = after.call("GetParamInt", "u", 22u);
    int32_t value = -1;
    if (reply)
        sd_bus_message_read(reply, "i", &value);
    sd_bus_message_unref(reply);
    EXPECT_EQ(value, 15) << after.lastError;
}

} // namespace

namespace {

// The worker's queue: callers other than root fill a share of their own;
// root's operations are taken besides them (and wait their turn), also
// beyond that many.
TEST_F(Callers, OthersFillOnlyTheirShareOfTheQueue)
{
    writeFile(in(kCfg, kLogo), "logo");
    ASSERT_TRUE(client.subscribe(kIface));
    std::mutex* connection = bus->getDBusMtx();
    ASSERT_NE(connection, nullptr);
    const size_t kMax = Service::SFileOps::scmMaxJobs;
    std::vector<bool> others, root;
    {
        // No backup ends meanwhile: each ends with its signal, which waits
        // for the connection's lock.
        std::lock_guard<std::mutex> hold(*connection);
        for (size_t i = 0; i < kMax + 1; ++i)
            others.push_back(files->startBackup(0, false, false) == Service::SFileOps::eBackupQueued);
        for (size_t i = 0; i < kMax + 1; ++i)
            root.push_back(files->startBackup(0, false, true) == Service::SFileOps::eBackupQueued);
    }
    std::vector<bool> expected(kMax + 1, true);
    expected.back() = false;
    EXPECT_EQ(others, expected);
    EXPECT_EQ(root, std::vector<bool>(kMax + 1, true));
    auto sigs = client.collect(2 * kMax + 1);
    EXPECT_EQ(sigs.size(), 2 * kMax + 1);
    client.drop(sigs);
}

// Root's calls over the bus while callers of nobody's keep the worker's
// queue full: root's copies are never refused, they wait their turn.
TEST_F(Callers, RootsCopiesAreTakenBesideOthersFullQueue)
{
    writeFile(in(kCfg, kCfgFile), "configuration");
    std::atomic<bool> stressing{true};
    tvx::test::WorkerStress stress;
    std::thread others([&] {
        stress = tvx::test::workerStress(kNobody, kNogroup, 8, 1500);
        stressing = false;
    });
    std::map<std::string, int> results;
    int calls = 0;
    while (stressing || calls < 20) {
        ++results[call("BackupConfig", "u", 0u)];
        ++calls;
    }
    others.join();
    EXPECT_EQ(stress.failed, 0) << stress.firstFault;
    EXPECT_EQ(results["true"], calls) << "LimitsExceeded: " << results["org.freedesktop.DBus.Error.LimitsExceeded"];
    EXPECT_EQ(content(in(kUsb0, kCfgFile)), "configuration");
}

} // namespace

namespace {

// The configuration folder on a small file system of its own (48 MiB) for
// the life of the object.
class SmallCfgFolder {
public:
    SmallCfgFolder() { mounted = ::mount("tmpfs", kCfg.c_str(), "tmpfs", 0, "size=48m,mode=0755") == 0; }
    ~SmallCfgFolder()
    {
        if (mounted)
            ::umount2(kCfg.c_str(), MNT_DETACH);
    }
    bool mounted = false;
};

// Free room of the file system of path, as an unprivileged writer has it.
uint64_t freeBytes(const std::string& path)
{
    struct statvfs st {};
    return ::statvfs(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

// A file of size bytes (zeros), readable by all.
void sizedFile(const std::string& path, uint64_t size)
{
    fs::create_directories(fs::path(path).parent_path());
    ::chmod(fs::path(path).parent_path().c_str(), 0755);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

// A call of the file service made as the user nobody: "true", "false" or
// the error name.
std::string nobodyCalls(const char* member, const char* sig, const std::string& text, uint32_t index)
{
    static const char* const kResults[] = {"true", "false", "org.freedesktop.DBus.Error.LimitsExceeded", "other"};
    const int rc = tvx::test::runAs(kNobody, kNogroup, [&] {
        BusClient c;
        if (!c.bus())
            return 3;
        const std::string got = std::string(sig) == "u" ? answer(c, c.callAt(kPath, kIface, member, sig, index))
                                                        : answer(c, c.callAt(kPath, kIface, member, sig, text.c_str()));
        for (int i = 0; i < 3; ++i)
            if (got == kResults[i])
                return i;
        return 3;
    });
    return rc < 0 ? "no child" : kResults[rc];
}

// Callers other than root copy into the configuration folder (logos, the
// certificate, a backup to a USB path on the same file system) only while
// the file system keeps the room root's save of the user file and the log
// need afterwards; so root's save still succeeds. Root's own copies may use
// that room. Steps in order, each on what the ones before left.
TEST_F(Callers, OthersCopiesLeaveRoomForRootsSave)
{
    SmallCfgFolder small;
    ASSERT_TRUE(small.mounted);
    const std::string usbOnCfg = in(kCfg, "usb1");
    fs::create_directories(usbOnCfg);
    setUsbPaths({kUsb0, usbOnCfg});
    files->lateInit();
    auto okCall = [&](sd_bus_message* reply) {
        EXPECT_NE(reply, nullptr) << client.lastError << ": " << client.lastErrorMessage;
        sd_bus_message_unref(reply);
    };
    okCall(client.call("SaveConfig", "")); // the user file on the small folder
    ASSERT_TRUE(tvx::test::fileExists(in(kCfg, kCfgFile)));

    const uint64_t mib = 1u << 20;
    const std::string big = "/mnt/src/big", fill = "/mnt/src/fill", smaller = "/mnt/src/smaller";
    sizedFile(in(big, kLogo), 32 * mib);
    sizedFile(in(big, kAnimated), 32 * mib);
    sizedFile(in(smaller, kLogo), 8 * mib);
    sizedFile(in(kSrc, "big.p12"), mib);
    const std::string limits = "org.freedesktop.DBus.Error.LimitsExceeded";
    struct Step {
        const char* what;
        bool root;
        const char* member;
        std::string path; // or, empty, the USB index
        uint32_t index;
        std::string result;
        std::function<void()> before;
    } steps[] = {
        {"a logo that leaves the room is taken", false, "UpdateLogoPath", big, 0, "true", {}},
        {"an animation that would fill the folder is refused", false, "UpdateAnimatedPath", fill, 0, limits,
         [&] { sizedFile(in(fill, kAnimated), freeBytes(kCfg)); }},
        {"root's save", true, "SaveConfig", "", 0, "ok", {}},
        {"a certificate that leaves the room is taken", false, "AddWebClientCert", in(kSrc, "big.p12"), 0, "true",
         {}},
        {"a smaller logo in the place of the big one counts the room it frees", false, "UpdateLogoPath", smaller, 0,
         "true", {}},
        {"an animation that would take some of the room is refused", false, "UpdateAnimatedPath", big, 0, limits,
         {}},
        {"root's animation may take it", true, "UpdateAnimatedPath", big, 0, "true", {}},
        {"a backup to a USB path on the folder's file system is refused", false, "BackupConfig", "", 1, limits, {}},
        {"a backup to a USB drive is taken", false, "BackupConfig", "", 0, "true", {}},
        {"root's save after all", true, "SaveConfig", "", 0, "ok", {}},
    };
    int32_t value = 20;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.before)
            s.before();
        const uint64_t freeBefore = freeBytes(kCfg);
        std::string got;
        if (std::string(s.member) == "SaveConfig") {
            okCall(client.call("SetParamInt", "ui", 22u, ++value));
            sd_bus_message* reply = client.call("SaveConfig", "");
            got = reply ? "ok" : client.lastError + ": " + client.lastErrorMessage;
            sd_bus_message_unref(reply);
            if (reply) {
                ASSERT_TRUE(cfg->readConfig());
                EXPECT_EQ(paramInt(22), value);
            }
        } else if (s.root) {
            got = s.path.empty() ? call(s.member, "u", s.index) : call(s.member, "s", s.path.c_str());
        } else {
            got = s.path.empty() ? nobodyCalls(s.member, "u", "", s.index) : nobodyCalls(s.member, "s", s.path, 0);
        }
        EXPECT_EQ(got, s.result) << "free before: " << freeBefore << " bytes";
        if (s.result == limits)
            EXPECT_EQ(freeBytes(kCfg), freeBefore) << "a refused copy took room";
    }
    EXPECT_EQ(content(in(kCfg, kAnimated)).size(), 32 * mib);
    EXPECT_EQ(content(in(kCfg, kLogo)).size(), 8 * mib);
}

} // namespace
