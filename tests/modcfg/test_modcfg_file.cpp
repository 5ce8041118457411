// The module-settings reader as a whole: where the file is found, the
// version line, the document's root, and failures that must leave the
// device description untouched.
#include "ModCfgTestUtil.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using modcfg_test::describe;
using modcfg_test::moduleDoc;
using tvx::test::LogCapture;
using tvx::test::TempDir;

// The reader's folders are fixed; each test binary gets private ones.
TVX_TEST_SANDBOX("/mnt", "/usr/share/qxa");

namespace {

// The folder searched first. The default folder below is used only if this one can be listed and
// holds no matching entry. Both end in a slash because file names are appended directly.
const std::string kSysDir = "/mnt/sysconfig/";
const std::string kDefaultDir = "/usr/share/qxa/module-settings/";

const std::string kBody =
    "<TouchConfig><Keys><Key><Config KeyPos=\"1\" KeyChar=\"A\"/></Key></Keys></TouchConfig>\n"
    "<PlatformConfig><USB><IF Name=\"USB0\" Dev=\"1-1\" Path=\"/media/usb0\" DevLink=\"/dev/usba\"/></USB>"
    "</PlatformConfig>";
// What describe() must return for kBody, so the two have to be changed together. The character 'A'
// matters as well: it asks for the synthetic keyboard, which lets the failure cases detect a
// partly applied document.
const std::string kBodyResult = "T[1'A'] USB[USB0|1-1|/media/usb0|/dev/usba|1|1||||0|0]";
const std::string kDecl = "<?xml version=\"1.0\"?>";
const std::string kVersion = ModuleCfgParser::scmVersion;

// Replaces every occurrence and continues the search behind the inserted text. This is needed
// because the new text can contain the old one: turning "\n" into "\r\n" would otherwise find the
// same line end again and never finish. The search text must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// One whole document and its outcome. Unlike the element tables, the content is not wrapped, so a
// case can damage the version line, the declaration or the root itself.
struct DocCase {
    const char* name;
    std::string content;
    bool result;
    std::string message; // error text expected (without level), "" for none
    std::string expect;  // describe() of the result
};

void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

class DocumentTable : public ::testing::TestWithParam<DocCase> {};

// Reads one document and checks result, path, description and log. The path is expected also after
// a failure, since it is set by the call and not by success.
TEST_P(DocumentTable, Parse)
{
    const auto& c = GetParam();
    TempDir dir;
    const std::string file = dir.file("module-settings.xml");
    tvx::test::writeFile(file, c.content);
    LogCapture log(Log::eDebug);
    auto dev = std::make_shared<DevConfig>();
    ModuleCfgParser parser(dev);
    EXPECT_EQ(parser.ParseFile(file), c.result);
    EXPECT_EQ(parser.getPath(), file);
    EXPECT_EQ(describe(*dev), c.expect);
    const std::string text = log.text();
    if (c.message.empty()) {
        EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("[error]" + c.message), std::string::npos) << text;
        // A failed document reports one error only: reading ends at the first check that fails and
        // adds no follow-up messages.
        EXPECT_EQ(modcfg_test::countOf(text, "[error]"), 1u) << text;
    }
    // A failure must leave no trace. BrokenAfterValidContent shows why this is checked: its key
    // with character 'A' is complete and would switch on the synthetic keyboard if elements were
    // applied before the whole text had been parsed. The closing summary line must be absent too.
    if (!c.result) {
        EXPECT_FALSE(dev->useFakeKbd());
        EXPECT_EQ(text.find("device description"), std::string::npos) << text;
    }
}

// The messages follow the order of the checks: well-formed XML, declaration, root element, Module.
// They are compared letter by letter with the log, ModulSettings included.
const std::string kParseFail = "Failed to parse xml!\n";
const std::string kNoDecl = "Missing default xml declaration node!\n";
const std::string kNoSettings = "Failed to find node ModulSettings!\n";
const std::string kNoModule = "Failed to find node Module!\n";

// The version line is dropped wherever it stands as a whole line, also twice or not at all, but
// one trailing blank is enough for it to stay and spoil the document. LF, CRLF and CR line ends
// all count. The structure is strict: the declaration comes first, ModuleSettings directly after
// it and Module as its first child. A comment or text in between is a node of its own and makes
// the check fail. WithoutVersionLine cuts the line and its line end, hence the + 1.
INSTANTIATE_TEST_SUITE_P(
    Files, DocumentTable,
    ::testing::Values(
        DocCase{"Plain", moduleDoc(kBody), true, "", kBodyResult},
        DocCase{"CrLfLines", replaceAll(moduleDoc(kBody), "\n", "\r\n"), true, "", kBodyResult},
        DocCase{"CrLines", replaceAll(moduleDoc(kBody), "\n", "\r"), true, "", kBodyResult},
        DocCase{"WithoutVersionLine", moduleDoc(kBody).substr(kVersion.size() + 1), true, "", kBodyResult},
        DocCase{"VersionLineInTheMiddle", replaceAll(moduleDoc(kBody), "<Module>\n", "<Module>\n" + kVersion + "\n"), true, "",
                kBodyResult},
        DocCase{"VersionLineTwice", kVersion + "\n" + moduleDoc(kBody) + kVersion + "\n", true, "", kBodyResult},
        DocCase{"EmptyModule", moduleDoc(""), true, "", ""},
        // A blank after the tag's name keeps attributes apart across lines.
        DocCase{"AttributeOnNextLineAfterBlank",
                moduleDoc("<TouchConfig><Key><Config \nKeyPos=\"1\" KeyChar=\"A\"/></Key></TouchConfig>"), true, "", "T[1'A']"},
        // Lines are joined without a separator: "Config" and "KeyPos" run together.
        DocCase{"TagNameRunsIntoAttribute",
                moduleDoc("<TouchConfig><Key><Config\nKeyPos=\"1\" KeyChar=\"A\"/></Key></TouchConfig>"), false, kParseFail,
                ""},
        DocCase{"VersionLineWithTrailingBlank", kVersion + " \n" + moduleDoc(kBody).substr(kVersion.size() + 1), false,
                kNoSettings, ""},
        DocCase{"Empty", "", false, kParseFail, ""},
        DocCase{"OnlyVersionLine", kVersion + "\n", false, kParseFail, ""},
        DocCase{"Truncated", moduleDoc(kBody).substr(0, moduleDoc(kBody).size() - 5), false, kParseFail, ""},
        DocCase{"BrokenAfterValidContent", moduleDoc(kBody) + "<Broken", false, kParseFail, ""},
        DocCase{"NoDeclaration", "<ModuleSettings><Module>" + kBody + "</Module></ModuleSettings>", false, kNoDecl, ""},
        DocCase{"DeclarationAfterRoot", "<ModuleSettings><Module/></ModuleSettings>" + kDecl, false, kNoDecl, ""},
        DocCase{"CommentBeforeRoot", kDecl + "<!-- module 4QXA74 --><ModuleSettings><Module>" + kBody + "</Module></ModuleSettings>",
                false, kNoSettings, ""},
        DocCase{"WrongRoot", kDecl + "<Modulesettings><Module>" + kBody + "</Module></Modulesettings>", false, kNoSettings, ""},
        DocCase{"DeclarationOnly", kDecl, false, kNoSettings, ""},
        DocCase{"ModuleNotFirst", kDecl + "<ModuleSettings><Other/><Module>" + kBody + "</Module></ModuleSettings>", false,
                kNoModule, ""},
        DocCase{"CommentBeforeModule",
                kDecl + "<ModuleSettings><!-- c --><Module>" + kBody + "</Module></ModuleSettings>", false, kNoModule, ""},
        DocCase{"TextBeforeModule", kDecl + "<ModuleSettings>x<Module>" + kBody + "</Module></ModuleSettings>", false,
                kNoModule, ""},
        DocCase{"EmptyModuleSettings", kDecl + "<ModuleSettings/>", false, kNoModule, ""}),
    [](const ::testing::TestParamInfo<DocCase>& i) { return std::string(i.param.name); });

TEST(ModuleCfgFile, UnreadableFilesAreLoadFailures)
{
    TempDir dir;
    const std::string fifo = dir.file("module-settings.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A pipe without writer would block for good; a folder holds no text.
    for (const std::string& file : {dir.file("missing.xml"), dir.path(), fifo}) {
        // A new capture for each file keeps the logs apart, so the comparison below can demand
        // that the load error is the only text.
        LogCapture log(Log::eDebug);
        auto dev = std::make_shared<DevConfig>();
        ModuleCfgParser parser(dev);
        EXPECT_FALSE(parser.ParseFile(file));
        EXPECT_EQ(log.text(), "[error]Failed to load xml: " + file + "\n");
    }
}

TEST(ModuleCfgFile, InMemoryDocument)
{
    const std::string doc = moduleDoc(kBody);
    auto dev = std::make_shared<DevConfig>();
    ModuleCfgParser parser(dev);
    EXPECT_TRUE(parser.ParseText(doc.data(), doc.size()));
    EXPECT_EQ(describe(*dev), kBodyResult);
    // A null pointer with length 0 has to be refused as an empty document and not read from.
    EXPECT_FALSE(ModuleCfgParser(std::make_shared<DevConfig>()).ParseText(nullptr, 0));
}

// ---- locating the file ------------------------------------------------------

class Locate : public ::testing::Test {
protected:
    // Gives each test the same start: an empty default folder, no system folder and a known module
    // id. A test that needs the system folder creates it itself, because its absence is one of the
    // cases.
    void SetUp() override
    {
        // Written without the final slash because an earlier test may have left a plain file or a
        // symbolic link under this name. With the slash the path would refer to a folder and the
        // entry itself could not be removed. Removing a link leaves its target, so /mnt/real is
        // cleared separately.
        fs::remove_all("/mnt/sysconfig");
        fs::remove_all("/mnt/real");
        fs::remove_all(kDefaultDir);
        fs::create_directories(kDefaultDir);
        // The id lives in the shared settings and outlasts a test, so it is set again each time;
        // one test below replaces it.
        setModulId("4QXA74");
    }
    static void setModulId(const std::string& id)
    {
        SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::ModulID)->setStr(id);
    }
    // GoogleTest builds a new fixture for each test, so this starts empty. A test that reads
    // successfully more than once needs its own objects.
    std::shared_ptr<DevConfig> dev = std::make_shared<DevConfig>();
};

TEST_F(Locate, NoFolderReadsNothingEvenWithDefaultFile)
{
    tvx::test::writeFile(kDefaultDir + "module-settings_4QXA74.xml", moduleDoc(kBody));
    // Two passes: first nothing exists under the name, then a plain file does. Both must give the
    // same error, and the default file present in the folder must not be used.
    for (bool asFile : {false, true}) {
        if (asFile)
            tvx::test::writeFile("/mnt/sysconfig", moduleDoc(kBody));
        LogCapture log(Log::eDebug);
        ModuleCfgParser parser(dev);
        EXPECT_FALSE(parser.Parse());
        EXPECT_EQ(parser.getPath(), "");
        EXPECT_EQ(log.text(), "[error]Failed to access /mnt/sysconfig/\n");
        EXPECT_EQ(describe(*dev), "");
    }
}

TEST_F(Locate, EmptyFolderTakesTheModelsDefaultFile)
{
    // The folder exists but is empty, which is the condition for the default file; its name is
    // built from the module id.
    fs::create_directories(kSysDir);
    tvx::test::writeFile(kDefaultDir + "module-settings_4QXA74.xml", moduleDoc(kBody));
    ModuleCfgParser parser(dev);
    EXPECT_TRUE(parser.Parse());
    EXPECT_EQ(parser.getPath(), kDefaultDir + "module-settings_4QXA74.xml");
    EXPECT_EQ(describe(*dev), kBodyResult);
}

TEST_F(Locate, DefaultFileWithoutModulId)
{
    // The map's placeholder text for a name nobody defined.
    setModulId(ParamNames::Unused);
    fs::create_directories(kSysDir);
    LogCapture log(Log::eDebug);
    ModuleCfgParser parser(dev);
    EXPECT_FALSE(parser.Parse());
    EXPECT_EQ(parser.getPath(), kDefaultDir + "module-settings_Unused.xml");
    EXPECT_EQ(log.text(), "[error]Failed to load xml: " + kDefaultDir + "module-settings_Unused.xml\n");
}

TEST_F(Locate, EntryNames)
{
    // A name matches if it begins with "module-settings" in exactly this spelling; whatever
    // follows is free. The last case has only near misses and so falls back to the default file.
    // No case has two matching entries, since the order in which a folder is listed is not
    // defined.
    struct Case {
        std::vector<std::string> files;
        std::string path; // expected path
    } cases[] = {
        {{"module-settings"}, kSysDir + "module-settings"},
        {{"module-settings_4QXA74.xml"}, kSysDir + "module-settings_4QXA74.xml"},
        {{"module-settings-other.xml", "unrelated.xml"}, kSysDir + "module-settings-other.xml"},
        {{"Module-settings.xml", "my-module-settings.xml", "module_settings.xml", "module-setting.xml"},
         kDefaultDir + "module-settings_4QXA74.xml"},
    };
    tvx::test::writeFile(kDefaultDir + "module-settings_4QXA74.xml", moduleDoc(kBody));
    for (const auto& c : cases) {
        // Entries of the previous case would still match, so the folder is built anew.
        fs::remove_all(kSysDir);
        fs::create_directories(kSysDir);
        for (const auto& f : c.files)
            tvx::test::writeFile(kSysDir + f, moduleDoc(kBody));
        auto fresh = std::make_shared<DevConfig>();
        ModuleCfgParser parser(fresh);
        EXPECT_TRUE(parser.Parse()) << c.path;
        // The path is the decisive check: the default file has the same content, so the
        // description alone could not tell which of the two was read.
        EXPECT_EQ(parser.getPath(), c.path);
        EXPECT_EQ(describe(*fresh), kBodyResult) << c.path;
    }
}

TEST_F(Locate, MatchingEntryOfAnyKindIsTaken)
{
    // Only the name is looked at during the search. A folder with a matching name is therefore
    // chosen and fails later when it is loaded, without another attempt elsewhere.
    fs::create_directories(kSysDir + "module-settings.d");
    LogCapture log(Log::eDebug);
    ModuleCfgParser parser(dev);
    EXPECT_FALSE(parser.Parse());
    EXPECT_EQ(parser.getPath(), kSysDir + "module-settings.d");
    EXPECT_EQ(log.text(), "[error]Failed to load xml: " + kSysDir + "module-settings.d\n");

    fs::remove_all(kSysDir);
    fs::create_directories(kSysDir);
    ASSERT_EQ(::mkfifo((kSysDir + "module-settings.xml").c_str(), 0600), 0);
    LogCapture log2(Log::eDebug);
    ModuleCfgParser parser2(dev);
    EXPECT_FALSE(parser2.Parse());
    EXPECT_EQ(log2.text(), "[error]Failed to load xml: " + kSysDir + "module-settings.xml\n");
}

TEST_F(Locate, FolderThroughSymlink)
{
    fs::create_directories("/mnt/real");
    tvx::test::writeFile("/mnt/real/module-settings.xml", moduleDoc(kBody));
    fs::create_directory_symlink("/mnt/real", "/mnt/sysconfig");
    ModuleCfgParser parser(dev);
    EXPECT_TRUE(parser.Parse());
    EXPECT_EQ(describe(*dev), kBodyResult);
}

// A folder that exists but cannot be listed is reported like a missing one,
// and the default file is not taken.
TEST_F(Locate, UnlistableFolder)
{
    fs::create_directories(kSysDir);
    tvx::test::writeFile(kSysDir + "module-settings.xml", moduleDoc(kBody));
    tvx::test::writeFile(kDefaultDir + "module-settings_4QXA74.xml", moduleDoc(kBody));
    ASSERT_EQ(::chmod(kSysDir.c_str(), 0), 0);
    LogCapture log(Log::eDebug);
    // Root lists any folder: look as an unprivileged user.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to be dropped first: once the user id is given up, the process may no
        // longer change its group. The step needs root, and exit code 3 tells the parent that it
        // failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ModuleCfgParser parser(dev);
        // Only the search is run here. The exit code carries the result: 0 for nothing found and
        // an empty path, 1 for found, 2 for not found but with a path left behind. _exit ends the
        // child at once, so it does not run the parent's remaining tests or exit handlers.
        const bool found = parser.getCfgFilePath();
        ::_exit(found ? 1 : (parser.getPath().empty() ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The message comes from the child, so the capture has to reach across the fork, and the text
    // is complete only after the wait above.
    EXPECT_EQ(log.text(), "[error]Failed to access /mnt/sysconfig/\n");
}

// The demo's module settings read completely and without complaint.
TEST_F(Locate, DemoModuleSettings)
{
    fs::create_directories(kSysDir);
    fs::copy_file(tvx::test::dataDir() + "/../../demo/module-settings_4QXA74.xml",
                  kSysDir + "module-settings_4QXA74.xml");
    LogCapture log(Log::eDebug);
    ModuleCfgParser parser(dev);
    EXPECT_TRUE(parser.Parse());
    // Ties the demo settings to the rules of the element tables: Dev "1-2.1" splits into 1 and
    // 2.1, and the limits appear times 1000. A change to the demo file has to be repeated here and
    // in the counts below.
    EXPECT_EQ(describe(*dev),
              "T[0] S[8'F1'@0 9'F2'@1 10'F3'@2 11@3] L[0 1 2 3] RGB[status:red/status:green/status:blue] "
              "ALS[light-sensor@29|iio:device0|vcnl4010|0.100] "
              "TEMP[|cpu|cpu-thermal|CPU|5000|95000|5000|90000 A(cpu_alarm=gpiochip2:12)] DI[DI0=gpiochip1:4 AL] "
              "DO[DO0=gpiochip1:5 RB(ReadBack=gpiochip1:6)] "
              "USB[USB0|1-1|/mnt/media/usb0|/mnt/usb/usba|1|1||||0|0 USB1|1-2.1|/mnt/media/usb1|/mnt/usb/usbb|1|2.1||||0|0]");
    const std::string text = log.text();
    EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[warning]"), std::string::npos) << text;
    EXPECT_NE(text.find("[info]ModuleCfgParser: device description: touch keys 1, serial keys 4, serial LEDs 4, "
                        "RGB LEDs 1, light sensors 1, temperature sensors 1, digital inputs 1, digital outputs 1, "
                        "USB interfaces 2\n"),
              std::string::npos)
        << text;
    // The touch key has no character of its own; it is F1 to F3 on the serial keys that ask for
    // the synthetic keyboard.
    EXPECT_TRUE(dev->useFakeKbd());
}

} // namespace
