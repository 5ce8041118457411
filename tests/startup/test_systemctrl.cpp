/*
 * Runs SystemCtrl's start-up steps against real files, the process environment and the log. A test
 * writes its input into the settings held by SettingsDB's single instance or into a file, calls
 * one method, then compares the result with the text that LogCapture collected. Settings and
 * environment variables outlive a test within the process, so the tests set what they depend on
 * before the call and put some of it back afterwards.
 */
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "startup/SystemCtrl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using tvx::test::LogCapture;
using tvx::test::TempDir;

// The recalibration marker lives under /mnt.
TVX_TEST_SANDBOX("/mnt");

namespace {

// The entry belongs to the shared settings, so a value set through it stays for later tests in the
// same process. Callers use the pointer unchecked: the name must be one the map holds.
CfgObj* cfg(const char* name) { return SettingsDB::getInstance()->getCfgMap()->getAt(name); }

TEST(SystemCtrl, StartmodeToApplication)
{
    SystemCtrl ctrl;
    const std::pair<int, AppsE> ok[] = {{0, eServiceApp}, {1, eVncApp}, {2, eWebApp}, {3, eLinkUnit}, {4, eTestLabApp}};
    for (auto& [mode, app] : ok) {
        LogCapture log(Log::eDebug);
        EXPECT_EQ(ctrl.toAppsE(mode), app);
        EXPECT_EQ(log.text(), "");
    }
    // Both sides of the range 0 to 4 are tried, with 5 the first value past it. The fallback is
    // the same application as for mode 0, so only the log line tells a bad mode from a real 0.
    for (int mode : {7, -1, 5, 255}) {
        LogCapture log(Log::eDebug);
        EXPECT_EQ(ctrl.toAppsE(mode), eServiceApp);
        EXPECT_EQ(log.text(), "[error]SystemCtrl: toAppsE: convert of startmode " + std::to_string(mode) + "failed!\n");
    }
}

TEST(SystemCtrl, RecalibrationMarker)
{
    const std::string path = SettingsDB::getInstance()->recalibFile;
    std::filesystem::create_directories("/mnt/config");
    // Only a first line of exactly "1" asks for a recalibration: a second line or a missing line
    // end does no harm, while "1 " with a trailing blank counts as no.
    struct Case {
        const char* content;
        bool result;
    } cases[] = {{"1\nsecond\n", true}, {"1", true}, {"0\n", false}, {"1 \n", false}, {"", false}};
    SystemCtrl ctrl;
    for (const auto& c : cases) {
        tvx::test::writeFile(path, c.content);
        LogCapture log(Log::eDebug);
        EXPECT_EQ(ctrl.checkRecalib(), c.result) << c.content;
        // The marker is used up whatever it says, which is why it is written anew for each case.
        EXPECT_FALSE(tvx::test::fileExists(path));
        EXPECT_TRUE(log.contains("[warning]Recalib file found\n"));
        EXPECT_EQ(log.contains("[warning]Recalibration needed\n"), c.result);
    }
    // The last case has removed the marker, so this call covers the ordinary start: no file, no
    // request and no log line.
    LogCapture log(Log::eDebug);
    EXPECT_FALSE(ctrl.checkRecalib());
    EXPECT_EQ(log.text(), "");
}

TEST(SystemCtrl, EnvironmentFile)
{
    // The lines also go to the system manager: a private bus without one.
    tvx::test::PrivateBuses buses;
    TempDir dir;
    SystemCtrl ctrl;
    // Good lines are mixed with ones that must be passed over: no "=", an empty line, an empty
    // name. TVX_B is split at its first "=", giving "x=y", and the last line has to count without
    // a line end.
    tvx::test::writeFile(dir.file("env"), "TVX_A=1\nnoequals\n\nTVX_B=x=y\n=empty\nTVX_LAST=z");
    cfg(ParamNames::EnvPath)->setStr(dir.file("env"));
    // A value inherited from the caller's environment would otherwise satisfy the check below.
    unsetenv("TVX_A");
    {
        LogCapture log(Log::eDebug);
        ctrl.readAndSetEnv();
        EXPECT_STREQ(getenv("TVX_A"), "1");
        EXPECT_STREQ(getenv("TVX_B"), "x=y");
        EXPECT_STREQ(getenv("TVX_LAST"), "z");
        EXPECT_TRUE(log.contains("[debug]Read env variables!\n"));
    }
    {
        cfg(ParamNames::EnvPath)->setStr(dir.file("missing"));
        LogCapture log(Log::eDebug);
        ctrl.readAndSetEnv();
        EXPECT_TRUE(log.contains("[error]Reading of environment variable file: " + dir.file("missing") + "failed!\n"));
    }
    {
        // "Unused" switches the file off: nothing is set and, unlike for a missing file, nothing
        // is logged.
        cfg(ParamNames::EnvPath)->setStr("Unused");
        unsetenv("TVX_A");
        LogCapture log(Log::eDebug);
        ctrl.readAndSetEnv();
        EXPECT_EQ(getenv("TVX_A"), nullptr);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(SystemCtrl, UserBusAddress)
{
    TempDir dir;
    // The first address line wins over the second. Its trailing blank and carriage return are cut,
    // but the single quotes stay part of the value.
    tvx::test::writeFile(dir.file("dbus"), "OTHER=1\nDBUS_SESSION_BUS_ADDRESS='unix:path=/run/u/bus' \r\nDBUS_SESSION_BUS_ADDRESS=second\n");
    tvx::test::writeFile(dir.file("noaddr"), "DBUS_SESSION_BUS_ADDRESS=\n");
    // A direct address wins over the file, and the file is consulted only when the direct setting
    // is "Unused". An empty direct setting therefore gives the default address although the file
    // has one, as do a missing file and one with an empty value.
    struct Case {
        std::string direct, file, expected;
    } cases[] = {
        {"unix:path=/x", dir.file("dbus"), "unix:path=/x"},
        {"", dir.file("dbus"), "unix:path=/run/user/1000/bus"},
        {"Unused", dir.file("dbus"), "'unix:path=/run/u/bus'"},
        {"Unused", dir.file("missing"), "unix:path=/run/user/1000/bus"},
        {"Unused", dir.file("noaddr"), "unix:path=/run/user/1000/bus"},
        {"Unused", "Unused", "unix:path=/run/user/1000/bus"},
    };
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    // The text is copied because setting the variable can invalidate what getenv returned.
    // Afterwards the pointer only tells whether the variable existed, so that an unset one is
    // unset again rather than left empty.
    std::string savedValue = saved ? saved : "";
    SystemCtrl ctrl;
    for (const auto& c : cases) {
        cfg(ParamNames::DBusUserSession)->setStr(c.direct);
        cfg(ParamNames::DBusUserSessionFile)->setStr(c.file);
        ctrl.setDBusUserSessionAddr();
        EXPECT_STREQ(getenv("DBUS_SESSION_BUS_ADDRESS"), c.expected.c_str()) << c.direct << " " << c.file;
    }
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The marker, the environment file and the user-bus address file are read
// only when they are regular files of at most 64 KiB: anything else is
// refused at once, with the reason in the log.
TEST(SystemCtrl, SmallFilesThatAreNoUsableFile)
{
    tvx::test::PrivateBuses buses; // the environment lines would go to the system manager
    TempDir dir;
    std::filesystem::create_directories("/mnt/config");
    const std::string marker = SettingsDB::getInstance()->recalibFile;
    // `make` creates the unusable file at a given path, and `reason` is the text the log must give
    // for it.
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    } kinds[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "Is a directory"},
        {"huge",
         [](const std::string& p) {
             // The start of the file would satisfy all three readers, so one that used the first
             // part of an oversized file would be caught by the checks below.
             tvx::test::writeFile(p, "1\nTVX_HUGE=1\nDBUS_SESSION_BUS_ADDRESS=unix:path=/huge\n");
             // One byte above the limit of 65536; truncate fills the added length with zero bytes.
             ASSERT_EQ(::truncate(p.c_str(), 64 * 1024 + 1), 0);
         },
         "larger than 65536 bytes"},
    };
    SystemCtrl ctrl;
    for (const auto& k : kinds) {
        const std::string file = dir.file(std::string("env-") + k.name);
        k.make(file);
        cfg(ParamNames::EnvPath)->setStr(file);
        unsetenv("TVX_HUGE");
        {
            LogCapture log(Log::eDebug);
            ctrl.readAndSetEnv();
            EXPECT_EQ(getenv("TVX_HUGE"), nullptr) << k.name;
            // Two lines are expected: the reason for the refusal, and the general failure that a
            // missing file gives as well.
            EXPECT_TRUE(log.contains("[error]SystemCtrl: cannot read " + file + ": " + k.reason + "\n")) << log.text();
            EXPECT_TRUE(log.contains("[error]Reading of environment variable file: " + file + "failed!\n"));
        }
        cfg(ParamNames::DBusUserSession)->setStr("Unused");
        cfg(ParamNames::DBusUserSessionFile)->setStr(file);
        {
            LogCapture log(Log::eDebug);
            ctrl.setDBusUserSessionAddr();
            // A refused file ends in the default address, and the address inside the huge file
            // must not show up.
            EXPECT_STREQ(getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus") << k.name;
            EXPECT_TRUE(log.contains("[error]SystemCtrl: cannot read " + file + ": " + k.reason + "\n")) << log.text();
        }
        // mkfifo and mkdir fail on a path that exists, and remove_all also takes away a folder.
        std::filesystem::remove_all(marker);
        k.make(marker);
        {
            LogCapture log(Log::eDebug);
            EXPECT_FALSE(ctrl.checkRecalib()) << k.name;
            // The whole log is compared: a refused marker must not be reported as found, as a
            // readable one is.
            EXPECT_EQ(log.text(), "[error]SystemCtrl: cannot read " + marker + ": " + k.reason + "\n");
        }
        std::filesystem::remove_all(marker);
    }
    // The last file name would otherwise stay in the shared settings after its folder is gone.
    cfg(ParamNames::EnvPath)->setStr("Unused");
    // The loop leaves the variable at the default address; this points it at the private user bus
    // again.
    setenv("DBUS_SESSION_BUS_ADDRESS", buses.userAddress().c_str(), 1);
}

} // namespace

#include "core/kvrssl.h"

namespace {

// Returns an empty string when the encryption fails. The result is built from the returned length,
// so it does not rely on a terminator in the buffer.
std::string encrypt(const std::string& plain)
{
    char out[256];
    int n = kvrsslEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), out, plain.size(), sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

TEST(SystemCtrl, PasswordDecryption)
{
    const std::string goodCifs = encrypt("cifs-secret");
    const std::string goodVnc = encrypt("vnc-secret");
    ASSERT_FALSE(goodCifs.empty());
    // Valid Base64 of the right length that is not our cipher text.
    const std::string bad(172, 'A');
    // A switch of "0" leaves the plain password alone even when good cipher text is set. With both
    // on, the two passwords are handled independently, and one failure is enough to make the
    // result false.
    struct Case {
        const char* cifsOn;
        std::string cifs;
        const char* vncOn;
        std::string vnc;
        bool result;
        std::string cifsPlain, vncPlain;
        std::vector<std::string> errors;
    } cases[] = {
        {"0", goodCifs, "0", goodVnc, true, "plainC", "plainV", {}},
        {"1", goodCifs, "1", goodVnc, true, "cifs-secret", "vnc-secret", {}},
        // A failing CIFS password keeps its plain text; VNC is still decrypted.
        {"1", bad, "1", goodVnc, false, "plainC", "vnc-secret", {"Failed to decrypt CIFS password!\n"}},
        {"1", goodCifs, "1", bad, false, "cifs-secret", "plainV", {"Failed to decrypt VNC password!\n"}},
        {"1", bad, "1", bad, false, "plainC", "plainV",
         {"Failed to decrypt CIFS password!\n", "Failed to decrypt VNC password!\n"}},
        // Text that is not cipher text passes through unchanged.
        {"1", "short", "0", "", true, "short", "plainV", {}},
    };
    SystemCtrl ctrl;
    auto settings = SettingsDB::getInstance();
    for (const auto& c : cases) {
        // A successful decryption replaces the plain password, so both are reset for each case;
        // finding "plainC" or "plainV" afterwards shows that the entry was left untouched.
        cfg(ParamNames::PasswordCIFS)->setStr("plainC");
        cfg(ParamNames::PasswordVNC)->setStr("plainV");
        cfg(ParamNames::PasswordCIFSEncrypt)->setStr(c.cifsOn);
        cfg(ParamNames::PasswordCIFSEncrypted)->setStr(c.cifs);
        cfg(ParamNames::PasswordVNCEncrypt)->setStr(c.vncOn);
        cfg(ParamNames::PasswordVNCEncrypted)->setStr(c.vnc);
        LogCapture log(Log::eDebug);
        EXPECT_EQ(ctrl.decryptPasswds(), c.result);
        EXPECT_EQ(settings->getPasswdCifs(), c.cifsPlain);
        EXPECT_EQ(settings->getPasswdVNC(), c.vncPlain);
        // The errors are joined in order, CIFS before VNC, and compared with the whole log, so
        // cases without errors must log nothing.
        std::string expectedLog;
        for (const auto& e : c.errors)
            expectedLog += "[error]" + e;
        EXPECT_EQ(log.text(), expectedLog);
    }
}

} // namespace
