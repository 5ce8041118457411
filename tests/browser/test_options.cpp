// Start-up tables of the browser: the pre-scan of the command line, the
// environment it prepares, the options, the text of the toolkit's style
// sheet, the user agent, the reload delays after render-process ends and
// the string literal of the viewport script.
#include "BlockingFileAt.h"
#include "PlumexOptions.h"
#include "ReloadBackoff.h"
#include "StartEnv.h"
#include "StyleSheetText.h"
#include "TestSupport.h"
#include "UserAgent.h"
#include "WebPage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

using namespace plumex;
using tvx::test::TempDir;
using tvx::test::writeFile;

// The tracing file system of the blocking-file case is mounted in a mount
// namespace of the test's own.
TVX_TEST_SANDBOX("/mnt/config");

namespace {

std::vector<const char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<const char*> v;
    for (auto& a : args)
        v.push_back(a.c_str());
    v.push_back(nullptr);
    return v;
}

PreScan scan(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"plumex"};
    all.insert(all.end(), args.begin(), args.end());
    auto v = argvOf(all);
    return preScanArguments(static_cast<int>(all.size()), v.data());
}

// Saves and restores the variables the start-up sets.
class EnvTest : public ::testing::Test {
protected:
    const std::vector<std::string> names = {"QT_IM_MODULE", "QTWEBENGINE_REMOTE_DEBUGGING",
                                            "QTWEBENGINE_CHROMIUM_FLAGS", "PLX_A", "PLX_B", "PLX_C"};
    std::map<std::string, std::optional<std::string>> saved;
    TempDir dir{"plxenv"};

    void SetUp() override
    {
        for (auto& n : names) {
            const char* v = getenv(n.c_str());
            saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(n.c_str());
        }
    }
    void TearDown() override
    {
        for (auto& [n, v] : saved) {
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
        }
    }
    static std::optional<std::string> env(const char* name)
    {
        const char* v = getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    QStringList prepare(const std::vector<std::string>& args, const std::string& envText = std::string(),
                        bool withFile = true)
    {
        const std::string file = dir.file("plumex");
        if (withFile)
            writeFile(file, envText);
        QStringList warnings;
        prepareEnvironment(scan(args), QString::fromStdString(file), &warnings);
        return warnings;
    }
};

} // namespace

TEST(PreScan, Table)
{
    struct Case {
        std::vector<std::string> args;
        bool vkeyboard, devmode, pinchOff;
        int port;
        bool warned;
    };
    const std::vector<Case> cases = {
        {{}, false, false, false, 0, false},
        {{"-K=TRUE"}, true, false, false, 0, false},
        {{"--vkeyboard=true"}, true, false, false, 0, false},
        {{"-k=true", "-k=false"}, true, false, false, 0, false},
        {{"-k", "true"}, false, false, false, 0, false},
        {{"--DevMode=True", "-p=999"}, false, true, false, 999, false},
        {{"-d=true", "--devport=9222"}, false, true, false, 9222, false},
        {{"-p=9222", "-p=9333"}, false, false, false, 9333, false},
        // An address holding "-p=" counts as a port entry: its second part is no number.
        {{"-p=9222", "-u=file:///tmp/a-p=5"}, false, false, false, 0, true},
        {{"-p=abc"}, false, false, false, 0, true},
        {{"-p="}, false, false, false, 0, true},
        {{"-p=99999999999"}, false, false, false, 0, true},
        {{"-z=TRUE"}, false, false, true, 0, false},
        {{"--disable-pinch=true"}, false, false, true, 0, false},
        {{"--disable-pinch=yes"}, false, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const PreScan s = scan(c.args);
        EXPECT_EQ(s.vkeyboard, c.vkeyboard);
        EXPECT_EQ(s.devmode, c.devmode);
        EXPECT_EQ(s.disablePinch, c.pinchOff);
        EXPECT_EQ(s.devport, c.port);
        EXPECT_EQ(!s.warnings.isEmpty(), c.warned);
    }
    // No arguments at all, not even the program name.
    EXPECT_FALSE(preScanArguments(0, nullptr).vkeyboard);
}

TEST_F(EnvTest, RemoteDebuggingOnlyInDeveloperModeWithAValidPort)
{
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {{"-d=true", "-p=999"}, std::nullopt},
        {{"-d=true", "-p=1000"}, "0.0.0.0:1000"},
        {{"-d=true", "-p=65535"}, "0.0.0.0:65535"},
        {{"-d=true", "-p=65536"}, std::nullopt},
        {{"-p=9222"}, std::nullopt},
        {{"-d=false", "-p=9222"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
        prepare(c.args);
        EXPECT_EQ(env("QTWEBENGINE_REMOTE_DEBUGGING"), c.value);
    }
}

TEST_F(EnvTest, InputMethodModule)
{
    prepare({"-k=TRUE"});
    EXPECT_EQ(env("QT_IM_MODULE"), "vkbd");
    prepare({});
    EXPECT_EQ(env("QT_IM_MODULE"), "");
}

TEST_F(EnvTest, WebEngineFlags)
{
    prepare({}, "", false);
    EXPECT_EQ(env("QTWEBENGINE_CHROMIUM_FLAGS"), " --touch-events=enabled");
    unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    prepare({"-z=true"}, "QTWEBENGINE_CHROMIUM_FLAGS=--x\n");
    EXPECT_EQ(env("QTWEBENGINE_CHROMIUM_FLAGS"), "--x  --touch-events=enabled --disable-pinch");
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    prepare({}, "QTWEBENGINE_CHROMIUM_FLAGS=--y");
    EXPECT_EQ(env("QTWEBENGINE_CHROMIUM_FLAGS"), "--y --disable-gpu --touch-events=enabled");
}

TEST_F(EnvTest, EnvironmentFileLines)
{
    const QStringList warnings = prepare({"-k=true"}, "PLX_A=B=C\n"
                                                      "PLX_B=\n"
                                                      "no assignment\n"
                                                      "PLX_C= spaced value \r\n"
                                                      "=nameless\n"
                                                      "QT_IM_MODULE=fromfile");
    EXPECT_EQ(env("PLX_A"), std::nullopt);
    EXPECT_EQ(env("PLX_B"), "");
    EXPECT_EQ(env("PLX_C"), " spaced value \r");
    // The file comes after the keyboard choice and wins.
    EXPECT_EQ(env("QT_IM_MODULE"), "fromfile");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains("without a variable name"));
}

TEST_F(EnvTest, UnreadableEnvironmentFiles)
{
    // Missing: skipped without a word.
    EXPECT_TRUE(prepare({}, "", false).isEmpty());
    // A FIFO in its place is not waited on; a folder is not read.
    const std::string file = dir.file("plumex");
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(prepare({}, "", false).join(' ').contains("not a regular file"));
    ::unlink(file.c_str());
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    EXPECT_FALSE(prepare({}, "", false).isEmpty());
    ::rmdir(file.c_str());
    {
        // Regular by fstat, but its read would wait: not waited on (a
        // reader held in it is let go, so that a fault fails here).
        tvx::test::BlockingFileAt blocking(file, true);
        ASSERT_TRUE(blocking.ok()) << "neither tracefs nor /proc/kmsg";
        EXPECT_TRUE(prepare({}, "", false).join(' ').contains("its read would wait for data"));
    }
    // Larger than any environment file: skipped whole.
    std::string big = "PLX_A=1\n" + std::string(kEnvFileMax, '#');
    EXPECT_TRUE(prepare({}, big).join(' ').contains("larger than"));
    EXPECT_EQ(env("PLX_A"), std::nullopt);
}

TEST(Options, Table)
{
    struct Case {
        std::vector<std::string> args;
        bool fullscreen, bootlogo;
        quint64 x, y, delay;
        std::string url;
        bool devmode, shortcuts, viewport;
        std::string viewportContent;
        int warnings;
    };
    const std::string missing = kMissingUrlPage;
    const std::vector<Case> cases = {
        {{}, false, false, 0, 0, 0, missing, false, false, false, "", 0},
        {{"-f=TRUE"}, false, false, 0, 0, 0, missing, false, false, false, "", 0},
        {{"-f=true"}, true, false, 0, 0, 0, missing, false, false, false, "", 0},
        // Without "=" the whole argument is lower-cased, values too.
        {{"-f", "TRUE"}, true, false, 0, 0, 0, missing, false, false, false, "", 0},
        {{"--ShowBootlogo=true", "--AnimationConf=5,5,100"}, false, true, 5, 5, 100, missing, false, false, false, "",
         0},
        {{"--showbootlogo=true", "--animationconf=10,20"}, false, true, 0, 0, 0, missing, false, false, false, "", 1},
        {{"--animationconf=1,2,3"}, false, false, 0, 0, 0, missing, false, false, false, "", 0},
        {{"-b=true", "-a=1,-2,x"}, false, true, 1, 0, 0, missing, false, false, false, "", 2},
        {{"-b=true", "-a=99999999999999999999999,1,"}, false, true, 0, 1, 0, missing, false, false, false, "", 2},
        {{"-U=File:///Tmp/X"}, false, false, 0, 0, 0, "file:///Tmp/X", false, false, false, "", 0},
        {{"--url=panel.local/app"}, false, false, 0, 0, 0, "http://panel.local/app", false, false, false, "", 0},
        {{"-u=a", "-u=http://b/"}, false, false, 0, 0, 0, "http://b/", false, false, false, "", 0},
        {{"--url="}, false, false, 0, 0, 0, missing, false, false, false, "", 0},
        {{"--url=["}, false, false, 0, 0, 0, missing, false, false, false, "", 1},
        {{"--url=   "}, false, false, 0, 0, 0, missing, false, false, false, "", 1},
        {{"-d=true", "-c=true"}, false, false, 0, 0, 0, missing, true, true, false, "", 0},
        {{"-m="}, false, false, 0, 0, 0, missing, false, false, true, "", 0},
        {{"-m=width=device-width, Initial-Scale=1"}, false, false, 0, 0, 0, missing, false, false, true,
         "width=device-width, Initial-Scale=1", 0},
        // Unknown options are dropped, and only they.
        {{"--foo=1", "-f=true"}, true, false, 0, 0, 0, missing, false, false, false, "", 1},
        {{"--foo=1", "-f", "true", "-b", "true"}, true, true, 0, 0, 0, missing, false, false, false, "", 1},
        // Accepted and not read.
        {{"-s=/x.qss", "-k=true", "-p=9222", "-z=true"}, false, false, 0, 0, 0, missing, false, false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        QStringList args = {"plumex"};
        for (auto& a : c.args)
            args << QString::fromStdString(a);
        OptionParser p;
        ASSERT_EQ(p.parse(args), OptionParser::Outcome::Run) << p.errorText().toStdString();
        const Options& o = p.options();
        EXPECT_EQ(o.fullscreen, c.fullscreen);
        EXPECT_EQ(o.showBootLogo, c.bootlogo);
        EXPECT_EQ(o.animationX, c.x);
        EXPECT_EQ(o.animationY, c.y);
        EXPECT_EQ(o.animationDelay, c.delay);
        EXPECT_EQ(o.startUrl.toString().toStdString(), c.url);
        EXPECT_EQ(o.devMode, c.devmode);
        EXPECT_EQ(o.shortcuts, c.shortcuts);
        EXPECT_EQ(o.viewportOverride, c.viewport);
        EXPECT_EQ(o.viewportContent.toStdString(), c.viewportContent);
        EXPECT_EQ(p.warnings().size(), c.warnings) << p.warnings().join('\n').toStdString();
    }
}

TEST(Options, HelpVersionAndErrors)
{
    int argc = 1;
    char name[] = "plumex";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv); // the help text names the application
    OptionParser p;
    EXPECT_EQ(p.parse({"plumex", "--help"}), OptionParser::Outcome::Help);
    EXPECT_EQ(p.parse({"plumex", "-V"}), OptionParser::Outcome::Version);
    EXPECT_EQ(p.parse({"plumex", "-f=true", "--url"}), OptionParser::Outcome::Error);
    EXPECT_TRUE(p.errorText().contains("url")) << p.errorText().toStdString();
    // The option list as documented.
    const QString help = p.parser().helpText();
    for (const char* name : {"--stylesheet", "--fullscreen", "--showbootlogo", "--animationconf", "--url",
                             "--vkeyboard", "--devmode", "--devport", "--disable-pinch", "--shortcuts", "--viewport"})
        EXPECT_TRUE(help.contains(QString::fromLatin1(name))) << name;
}

// The style sheet's text as the toolkit takes a file it reads itself: each
// relative url(...) found in the sheet's folder, as the toolkit does for a
// file (and not for a text), the rest as written. (test_stylesheet_text
// holds these against the toolkit's own reading.)
TEST(StyleSheetText, RelativeAddressesFromTheSheetsFolder)
{
    const QString path = QStringLiteral("/etc/look/panel.qss");
    const struct {
        const char* sheet;
        const char* text;
    } cases[] = {
        {"QStatusBar { background-image: url(blue.png); }", "QStatusBar { background-image: url(\"/etc/look/blue.png\"); }"},
        {"a { image: url('img/b.png') } b { image: url(\"../c.png\") }",
         "a { image: url(\"/etc/look/img/b.png\") } b { image: url(\"/etc/look/../c.png\") }"},
        {"a{image:url(  d.png)}", "a{image:url(\"/etc/look/d.png\")}"},
        // Absolute, resources: as written.
        {"a { image: url(/usr/share/x.png); b: url(:/res/y.png) }", nullptr},
        // Not an address of the sheet: comments, strings, other functions
        // (the toolkit's names are case-sensitive).
        {"/* url(a.png) */ a { content: \"url(b.png)\"; x: myurl(c.png); y: URL(d.png); z: my-url(e.png) }",
         nullptr},
        // Arguments the toolkit reads otherwise than as written: written
        // out as it reads them (blanks, an escape, brackets and a comment
        // belong to the address; "s" followed by a blank loses its first
        // and last character).
        {"a { image: url(e.png ); b: url(\"f.png\" ); c: url(g\\.png); d: url(h(1).png); e: url(i/*j*/.png) }",
         "a { image: url(\"/etc/look/e.png \"); b: url(\"/etc/look/f.png\\\"\"); c: url(\"/etc/look/g.png\"); "
         "d: url(\"/etc/look/h(1).png\"); e: url(\"/etc/look/i/*j*/.png\") }"},
        // No address is the folder itself; an argument never closed is none.
        {"a { image: url(); b: url(\"\"); c: url(", "a { image: url(\"/etc/look/\"); b: url(\"/etc/look/\"); c: url("},
        // A sheet that begins as a file name would is not taken for one.
        {"file:///etc/passwd", "\nfile:///etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet);
        const QString want = QString::fromUtf8(c.text ? c.text : c.sheet);
        EXPECT_EQ(regularfile::styleSheetText(QByteArray(c.sheet), path).toStdString(), want.toStdString());
    }
    // A relative sheet path: its folder from the working folder.
    EXPECT_EQ(regularfile::styleSheetText("a{image:url(k.png)}", QStringLiteral("look/s.qss")),
              QStringLiteral("a{image:url(\"%1/look/k.png\")}").arg(QDir::currentPath()));
    // A folder whose name holds a quote or a backslash: escaped.
    EXPECT_EQ(regularfile::styleSheetText("a{image:url(k.png)}", QStringLiteral("/we\"ird\\1/s.qss")),
              QStringLiteral("a{image:url(\"/we\\\"ird\\\\\\000031/k.png\")}"));
    // Decoded as the toolkit's text stream decodes: a byte-order mark obeyed.
    EXPECT_EQ(regularfile::styleSheetText(QByteArray("\xef\xbb\xbf" "a{b:\xc3\xa4}"), path),
              QString::fromUtf8("a{b:\xc3\xa4}"));
}

TEST(Options, NormalizedArguments)
{
    EXPECT_EQ(OptionParser::normalizeArguments({"--ShowBootlogo=true", "-U=File:///Tmp/X", "-F", "=Keep", "A=b=C"}),
              QStringList({"--showbootlogo=true", "-u=File:///Tmp/X", "-f", "=keep", "a=b=C"}));
}

TEST(UserAgent, Table)
{
    const QString base = "Mozilla/5.0 QtWebEngine/5.15";
    const std::string head = base.toStdString() + " KvrPanel/1.0 (";
    struct Case {
        DeviceIdentity id;
        std::string comment;
    };
    auto full = [](std::optional<int> rot) {
        DeviceIdentity id;
        id.shortModulId = "Zabc";
        id.modulId = "modx";
        id.rotation = rot;
        id.screenWidth = "800";
        id.screenHeight = "480";
        return id;
    };
    DeviceIdentity noWidth = full(90);
    noWidth.screenWidth.reset();
    DeviceIdentity oneChar = full(0);
    oneChar.shortModulId = "Z";
    DeviceIdentity hostile = full(0);
    hostile.modulId = "mod\r\nX-Evil: 1";
    hostile.screenWidth = "8\n00";
    DeviceIdentity longId = full(0);
    longId.modulId = QString(500, 'm');
    const std::vector<Case> cases = {
        {full(90), "abc;portrait;480x800;modx;)"},
        {full(270), "abc;portrait;480x800;modx;)"},
        {full(-90), "abc;portrait;480x800;modx;)"},
        {full(0), "abc;landscape;800x480;modx;)"},
        {full(180), "abc;landscape;800x480;modx;)"},
        {full(std::nullopt), "abc;;800x480;modx;)"},
        {noWidth, "abc;portrait;;modx;)"},
        {oneChar, ";landscape;800x480;modx;)"},
        {DeviceIdentity(), ";;;;)"},
        {hostile, "abc;landscape;800x480;modX-Evil: 1;)"},
        {longId, "abc;landscape;800x480;" + std::string(kUserAgentPieceMax, 'm') + ";)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(deviceUserAgent(base, c.id).toStdString(), head + c.comment);
    }
}

TEST(ReloadBackoff, DelaysGrowWhileTheRendererKeepsEnding)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    ReloadBackoff b;
    ReloadBackoff::Clock::time_point t{};
    t += seconds(1000);
    std::vector<long> delays;
    for (int i = 0; i < 10; ++i) {
        delays.push_back(static_cast<long>(b.next(t).count()));
        t += seconds(2);
    }
    EXPECT_EQ(delays, (std::vector<long>{0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // A quiet minute starts over.
    t += ReloadBackoff::kQuietPeriod + seconds(1);
    EXPECT_EQ(b.next(t), milliseconds(0));
    EXPECT_EQ(b.next(t + seconds(1)), milliseconds(500));
}

TEST(ViewportScript, StringLiteral)
{
    EXPECT_EQ(WebPage::jsStringLiteral("width=device-width").toStdString(), "'width=device-width'");
    EXPECT_EQ(WebPage::jsStringLiteral("a'b\"c\\d").toStdString(), "'a\\'b\\\"c\\\\d'");
    EXPECT_EQ(WebPage::jsStringLiteral("x\ny\r\t</script>").toStdString(), "'x\\ny\\r\\t\\x3c/script>'");
    EXPECT_EQ(WebPage::jsStringLiteral(QString(QChar(0x2028)) + QChar(0x01)).toStdString(), "'\\u2028\\u0001'");
    EXPECT_EQ(WebPage::jsStringLiteral("").toStdString(), "''");
}
