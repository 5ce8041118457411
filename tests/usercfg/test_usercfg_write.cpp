// Writing the user configuration file, the favourites lists, and saving
// without ever losing the file.
#include "UserCfgFixture.h"

#include "core/ChangeStamp.h"
#include "core/Log.h"
#include "core/SafeFile.h"
#include "core/Utf8Text.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace usercfg;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// An empty text makes a key without a character: touchKey(4) has hasChar false and an empty
// keyChar, while touchKey(3, "F5") has both set. The key is returned as a pointer to the base type
// because the user lists hold their keys that way.
std::unique_ptr<KeyBase> touchKey(uint64_t pos, const std::string& text = "")
{
    auto k = std::make_unique<TouchKey>();
    k->keyPos = pos;
    k->hasChar = !text.empty();
    k->keyChar = text;
    return k;
}

// A serial key carries two numbers, keyPos and serialPos, and the argument order matters since
// both have the same type: serialKey(8, 0, "A") is key position 8 with serial position 0.
std::unique_ptr<KeyBase> serialKey(uint64_t pos, uint64_t serialPos, const std::string& text = "")
{
    auto k = std::make_unique<SerialKey>();
    k->keyPos = pos;
    k->serialPos = serialPos;
    k->hasChar = !text.empty();
    k->keyChar = text;
    return k;
}

std::unique_ptr<Led> led(uint64_t serialPos)
{
    auto l = std::make_unique<Led>();
    l->serialPos = serialPos;
    return l;
}

// A 4QXA74 with changed values, user keys and LEDs, and favourites.
void fillSample(Panel& p)
{
    // 70 differs from the default of 50, so the reset test can tell a restored value from one that
    // was left alone.
    p.map->at("Displaybrightness")->setInt(70);
    p.map->at("Hostname")->setStr("panel-1");
    // The five characters that XML reserves, in one value, so the golden file also fixes how the
    // writer escapes them in an attribute.
    p.map->at("PasswordVNC")->setStr("p&<\"'>");
    DevUserLists lists;
    lists.touchKeys.push_back(touchKey(3, "F5"));
    lists.touchKeys.push_back(touchKey(4));
    lists.serialKeys.push_back(serialKey(8, 0, "A"));
    lists.serialLeds.push_back(led(2));
    lists.serialLeds.push_back(led(3));
    lists.fakeKbdTouch = true;
    // The keys and LEDs are held by unique_ptr, so the lists have to be moved; they must not be
    // used here afterwards. The call replaces the user lists as a whole, which a later test relies
    // on to drop these entries again.
    p.dev->replaceAllUser(std::move(lists));
    p.vnc->addFav("10.0.0.5:5900");
    p.web->addFav("http://a/");
    p.web->addFav("http://b/?x=1&y=2");
}

std::string golden(const std::string& name) { return tvx::test::dataDir() + "/usercfg/" + name; }

TEST(Write, GoldenFile)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    Panel p("4QXA74");
    p.parser->init(file);
    fillSample(p);
    // Module-settings keys are never written.
    p.dev->getSerialLeds()->addDefault(led(9));
    ASSERT_TRUE(p.parser->saveCfg());
    // The comparison is byte for byte, so a change in the order of entries, the spacing or the
    // escaping fails here as much as a wrong value. The text actually written is printed on
    // failure.
    EXPECT_EQ(tvx::test::readFile(file), tvx::test::readFile(golden("golden_4QXA74.xml")))
        << tvx::test::readFile(file);
}

TEST(Write, DemoFileIsWhatTheWriterWrites)
{
    TempDir dir;
    // The demo file is copied into the temporary folder before the parser sees it, because init
    // can write to the file it is given; a test run must not alter the demo itself.
    const std::string demo = tvx::test::dataDir() + "/../../demo/qxaconfig.xml";
    const std::string file = dir.file("qxaconfig.xml");
    const std::string before = tvx::test::readFile(demo);
    // With empty content the comparison further down would say nothing about the demo file, so the
    // test stops here.
    ASSERT_FALSE(before.empty());
    tvx::test::writeFile(file, before);
    LogCapture log(Log::eDebug);
    Panel p("4QXA74");
    p.parser->init(file);
    // Not modified after init means that reading found no parameter to add or correct. Together
    // with the equal rendering below, this fails as soon as a parameter is added to the writer and
    // the demo file is not brought up to date.
    EXPECT_FALSE(p.parser->isCfgModified());
    EXPECT_EQ(p.parser->renderCfg(), before);
    EXPECT_EQ(log.text().find("[warning]"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

TEST(Write, SaveReadSaveGivesTheSameBytes)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    Panel p("4QXA74");
    p.parser->init(file);
    fillSample(p);
    // Text that XML treats specially, and positions that came in negative.
    p.map->at("ViewportOvrd")->setStr("a\rb\r\nc\n\td  \xC3\xA4 &amp; ]]> <x>");
    // Spaces at both ends catch a writer or reader that trims or collapses white space in a value.
    p.map->at("BgColorVNC")->setStr(" lead and trail ");
    DevUserLists lists;
    // Positions are unsigned 64-bit numbers, and a negative one wraps around: ~0 - 4 is the stored
    // form of -5, the ~0 below that of -1, and ~0 - 0x7FFFFFFF is 0xFFFFFFFF80000000, that is
    // -2147483648.
    lists.touchKeys.push_back(touchKey(~uint64_t(0) - 4, "z"));
    lists.serialKeys.push_back(serialKey(5, ~uint64_t(0)));
    lists.serialLeds.push_back(led(~uint64_t(0) - 0x7FFFFFFF));
    // This drops the keys and LEDs that fillSample set, so index 0 in the checks at the end is the
    // entry with the wrapped position.
    p.dev->replaceAllUser(std::move(lists));
    // The sample already holds web favourites at 1 and 2, so position 9 leaves a gap. The gap has
    // to survive in the file, or the second save would differ from the first.
    p.web->addItem("http://gap/", 9);
    ASSERT_TRUE(p.parser->saveCfg());
    const std::string first = tvx::test::readFile(file);
    EXPECT_FALSE(p.parser->isCfgModified());

    // Reading back into the same panel must restore the values and leave nothing marked as
    // modified; otherwise a plain re-read would ask for another save.
    ASSERT_TRUE(p.parser->readDefCfg());
    EXPECT_FALSE(p.parser->isCfgModified());
    EXPECT_EQ(p.get("ViewportOvrd"), "a\rb\r\nc\n\td  \xC3\xA4 &amp; ]]> <x>");
    EXPECT_EQ(p.get("BgColorVNC"), " lead and trail ");
    ASSERT_TRUE(p.parser->saveCfg());
    EXPECT_EQ(tvx::test::readFile(file), first);

    // A fresh daemon finds nothing to complete.
    Panel q("4QXA74");
    q.parser->init(file);
    EXPECT_FALSE(q.parser->isCfgModified());
    EXPECT_EQ(q.parser->renderCfg(), first);
    EXPECT_EQ(userKeys(q.dev->getTouchKeys())[0].pos, ~uint64_t(0) - 4);
    EXPECT_EQ(userKeys(q.dev->getSerialKeys())[0].serialPos, ~uint64_t(0));
    EXPECT_EQ(userLeds(q.dev->getSerialLeds())[0], ~uint64_t(0) - 0x7FFFFFFF);
}

// Whatever bytes a file or the daemon's own code gave a text, the file is
// written as UTF-8 the bus takes, and reading what was saved gives the
// state that was saved.
TEST(Write, CorruptTextsAreSavedAsUtf8)
{
    struct Case {
        const char* what;
        std::string file;     // the user file read first
        std::string hostname; // then set by the daemon's own code, when not empty
    } cases[] = {
        {"invalid bytes before an unknown entity that follows a known one",
         "<?\?><QxaConfiguration> <P ID=\"Favorites_VNC1\"Value=\"&amp;\xff\xff&;\"/></QxaConfiguration>", ""},
        {"the same in a parameter",
         "<?xml version=\"1.0\"?><QxaConfiguration><P ID=\"Hostname\" Value=\"a&lt;\xe4\xe4&x;b\"/>"
         "<P ID=\"Favorites_Web1\" Value=\"&quot;\xc3&;\"/></QxaConfiguration>",
         ""},
        {"Latin-1 with an entity",
         "<?xml version=\"1.0\"?><QxaConfiguration><P ID=\"Favorites_VNC1\" Value=\"&amp;\xff\"/>"
         "</QxaConfiguration>",
         ""},
        {"a value of the daemon's own that ends inside a character", "", "panel-\xc3"},
    };
    // Each case goes through two panels: p takes the damaged text and renders it, and q reads that
    // rendering from a second file. The first file is written only when the case has content for
    // it; otherwise init starts without one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("qxaconfig.xml");
        if (!c.file.empty())
            tvx::test::writeFile(file, c.file);
        Panel p("4QXA74");
        p.parser->init(file);
        if (!c.hostname.empty())
            p.map->at("Hostname")->setStr(c.hostname);
        const std::string saved = p.parser->renderCfg();
        bool notUtf8 = false;
        // Only the flag is of interest here; the returned text is dropped. The rendering has to be
        // valid UTF-8 as it stands, without a conversion on reading.
        utf8OrLatin1(saved, &notUtf8);
        EXPECT_FALSE(notUtf8) << saved;

        const std::string second = dir.file("second.xml");
        tvx::test::writeFile(second, saved);
        Panel q("4QXA74");
        q.parser->init(second);
        if (c.hostname.empty()) {
            EXPECT_EQ(urls(q.vnc), urls(p.vnc));
            EXPECT_EQ(urls(q.web), urls(p.web));
            EXPECT_EQ(q.get("Hostname"), p.get("Hostname"));
        } else {
            // The hostname ends in 0xC3, the first byte of a two-byte character whose second byte
            // is absent. Those raw bytes cannot come back from a UTF-8 file, so the expected value
            // is the converted text and not the one that was set.
            EXPECT_EQ(q.get("Hostname"), utf8OrLatin1(c.hostname));
        }
        // Converting must settle after one pass: rendering what was read from the converted file
        // gives the same bytes, so repeated saves do not keep changing the text.
        EXPECT_EQ(q.parser->renderCfg(), saved);
    }
}

TEST(Write, OlderDeviceUsesOlderIdsAndValues)
{
    struct Case {
        const char* param;
        const char* value;
        const char* id;
        const char* written;
    };
    // The older ids do not share one rule for values. The two FromDhcp parameters move up by one,
    // 0 to 1 and 1 to 2, while the switches are inverted, 1 to 0 and 0 to 1. The row with 7 shows
    // that a value other than 1 counts as off and is written as 1.
    const Case cases[] = {
        {"DnsFromDhcp", "0", "GetDnsFromDhcp", "1"},     {"DnsFromDhcp", "1", "GetDnsFromDhcp", "2"},
        {"ActivateBuzzer", "1", "Buzzer", "0"},          {"ActivateBuzzer", "7", "Buzzer", "1"},
        {"USBmemshare", "1", "USBmemoryshare", "0"},     {"Usermemshare", "0", "Usermemoryshare", "1"},
        {"UpdateServerFromDhcp", "1", "GetUpdateServerFromDhcp", "2"},
        {"ActivateRFBext", "1", "RFBextension", "0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Panel old("4QXA72");
        old.parser->init(dir.file("a.xml"));
        old.map->at(c.param)->setStr(c.value);
        const auto out = entriesOf(old.parser->renderCfg());
        EXPECT_EQ(valueOf(out, c.id), c.written) << c.param << "=" << c.value;
        // The newer id must be absent too, since a file with both ids would hold the same setting
        // twice with values that contradict each other.
        EXPECT_FALSE(hasId(out, c.param)) << c.param;

        // The counter-check on a 4QXA74, with its own file: the parameter keeps its id and its
        // value unchanged, and the older id does not appear.
        Panel other("4QXA74");
        other.parser->init(dir.file("b.xml"));
        other.map->at(c.param)->setStr(c.value);
        const auto out2 = entriesOf(other.parser->renderCfg());
        EXPECT_EQ(valueOf(out2, c.param), c.value) << c.param;
        EXPECT_FALSE(hasId(out2, c.id)) << c.param;
    }
}

TEST(Write, UserListsOnlyAndNeverTheNotStoredRows)
{
    TempDir dir;
    Panel p("2QXC77");
    // The default keys go in before init, because init itself writes the missing file that is
    // examined below; added later, they could not show up in it and the test would prove nothing.
    p.dev->getTouchKeys()->addDefault(touchKey(1, "X"));
    p.dev->getSerialKeys()->addDefault(serialKey(2, 3));
    p.parser->init(dir.file("a.xml"));
    const auto out = entriesOf(tvx::test::readFile(dir.file("a.xml")));
    for (const auto& [id, v] : out) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // "SKey1" does not begin with "Key", which is why the serial keys need their own check.
        EXPECT_NE(id.rfind("Key", 0), 0u) << id;
        EXPECT_NE(id.rfind("SKey", 0), 0u) << id;
    }
    for (const char* id : {"Startmode", "WebDeveloperMode", "WebDeveloperPort", "SelectedFavoriteWeb"})
        EXPECT_FALSE(hasId(out, id)) << id;
}

TEST(Write, ResetWritesDefaultsAndEmptiesFavourites)
{
    TempDir dir;
    const std::string file = dir.file("a.xml");
    Panel p("4QXA74");
    p.parser->init(file);
    fillSample(p);
    ASSERT_TRUE(p.parser->saveCfg());
    // No saveCfg follows: resetCfg writes the file itself, and the checks below read it straight
    // from disk.
    EXPECT_TRUE(p.parser->resetCfg());
    const auto out = entriesOf(tvx::test::readFile(file));
    EXPECT_EQ(valueOf(out, "Displaybrightness"), "50");
    EXPECT_FALSE(hasId(out, "Favorites_VNC1"));
    EXPECT_FALSE(hasId(out, "Favorites_Web1"));
    EXPECT_TRUE(hasId(out, "Key1")); // keys and LEDs stay
    EXPECT_FALSE(p.parser->isCfgModified());
}

// ---- saving never loses the file -------------------------------------------------

// The temporary files that saves of file have in its folder.
std::vector<std::string> tempFiles(const std::string& file)
{
    std::vector<std::string> out;
    // The path must contain a slash, because the part before the last one is the folder that gets
    // searched.
    const auto slash = file.find_last_of('/');
    const std::string prefix = file.substr(slash + 1) + ".tmp";
    for (const auto& e : std::filesystem::directory_iterator(file.substr(0, slash))) {
        const std::string name = e.path().filename().string();
        // A match is the file name, ".tmp" and exactly six more characters:
        // qxaconfig.xml.tmpAb12Cd counts, while qxaconfig.xml.tmp and qxaconfig.xml.tmpLonger1 do
        // not. The kind of entry is not looked at, so a folder with such a name is listed as well.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

TEST(AtomicSave, FailureKeepsTheOldFileAndTheFlags)
{
    struct Case {
        const char* name;
        // Runs after init has written the file. It moves the good content aside and puts something
        // at the file's name that a save cannot replace or resolve.
        std::function<void(const std::string& file)> spoil;
        const char* oldContentAt; // suffix of the file that keeps the old content
    };
    const Case cases[] = {
        {"FolderAtFile",
         [](const std::string& f) {
             // The rename has to come first, since mkdir and symlink fail when the name is already
             // taken. It also keeps the old content where the test can compare it.
             ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
             ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
         },
         ".moved"},
        {"LinkIntoAMissingFolder",
         [](const std::string& f) {
             ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
             // A relative link is resolved from the folder of the link, and that folder has no
             // "missing" in it, so the target cannot be created.
             ASSERT_EQ(::symlink("missing/qxaconfig.xml", f.c_str()), 0);
         },
         ".moved"},
        {"LinkLoop",
         [](const std::string& f) {
             ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
             // The link points at itself, so following it ends with ELOOP instead of a file name.
             ASSERT_EQ(::symlink(f.c_str(), f.c_str()), 0);
         },
         ".moved"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string file = dir.file("qxaconfig.xml");
        Panel p("4QXA74");
        p.parser->init(file);
        const std::string before = tvx::test::readFile(file);
        c.spoil(file);
        p.map->at("Hostname")->setStr("changed");
        LogCapture log(Log::eDebug);
        EXPECT_FALSE(p.parser->saveCfg()) << c.name;
        EXPECT_TRUE(log.contains("[error]QXACfgParser: saveCfg: failed to save " + file + ": ")) << c.name;
        EXPECT_TRUE(p.parser->isCfgModified()) << c.name;
        // The flag of the single parameter has to survive as well as the parser's own; if a failed
        // save cleared it, the change would be lost to the next save without notice.
        EXPECT_TRUE(p.var("Hostname")->isModified()) << c.name;
        EXPECT_EQ(tvx::test::readFile(file + c.oldContentAt), before) << c.name;
        EXPECT_TRUE(tempFiles(file).empty()) << c.name;
        // A reset saves too, and has to report that this save failed.
        EXPECT_FALSE(p.parser->resetCfg()) << c.name;
    }
}

// A save never writes a file that reading would refuse as too large.
TEST(AtomicSave, NothingLargerThanReadingTakes)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    Panel p("4QXA74");
    p.parser->init(file);
    const std::string before = tvx::test::readFile(file);
    // The value alone is as long as the largest file allowed, 4194304 bytes, so with the XML
    // around it the rendering is certain to exceed the limit.
    p.map->at("Hostname")->setStr(std::string(SafeFile::scmMaxConfigFile, 'h'));
    LogCapture log(Log::eDebug);
    EXPECT_FALSE(p.parser->saveCfg());
    EXPECT_TRUE(log.contains("[error]QXACfgParser: saveCfg: failed to save " + file +
                             ": the configuration is larger than 4194304 bytes\n"));
    EXPECT_EQ(tvx::test::readFile(file), before);
    EXPECT_TRUE(p.parser->isCfgModified());
}

// Whatever a crash or someone else left at the name a save once used for its
// temporary file neither blocks the save nor is written through.
TEST(AtomicSave, NothingAtTheOldTemporaryNameStandsInTheWay)
{
    // A folder cannot be opened for writing, and a link to an absent file would have its target
    // created by a plain open. The check for ".victim" below shows that the link was not followed.
    const std::function<void(const std::string&)> leftovers[] = {
        [](const std::string& t) { ASSERT_EQ(::mkdir(t.c_str(), 0755), 0); },
        [](const std::string& t) { ASSERT_EQ(::symlink((t + ".victim").c_str(), t.c_str()), 0); },
        [](const std::string& t) { tvx::test::writeFile(t, "left by a crash"); },
    };
    for (const auto& leave : leftovers) {
        TempDir dir;
        const std::string file = dir.file("qxaconfig.xml");
        Panel p("4QXA74");
        p.parser->init(file);
        // Placed after init, so that it is the save that meets the leftover and not the start-up
        // cleaning.
        leave(file + ".tmp");
        p.map->at("Hostname")->setStr("changed");
        ASSERT_TRUE(p.parser->saveCfg());
        EXPECT_EQ(valueOf(entriesOf(tvx::test::readFile(file)), "Hostname"), "changed");
        EXPECT_FALSE(tvx::test::fileExists(file + ".tmp.victim"));
        EXPECT_TRUE(tempFiles(file).empty());
    }
}

// A file that is a symbolic link is saved into the link's target; the link
// stays, and the target keeps its mode and owner.
TEST(AtomicSave, ThroughASymbolicLink)
{
    struct Case {
        const char* name;
        bool relative;
        bool chain; // a link to a link
    } cases[] = {{"Absolute", false, false}, {"Relative", true, false}, {"Chain", false, true}};
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("store"));
        const std::string target = dir.file("store/real.xml");
        const std::string file = dir.file("qxaconfig.xml");
        Panel first("4QXA74");
        first.parser->init(target);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        // Ids that a newly created file would not get by itself, so a save that swaps in a new
        // file without copying the owner is noticed. Giving a file away needs root rights, so the
        // test has to run with them.
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
        const std::string linkText = c.relative ? "store/real.xml" : target;
        if (c.chain) {
            ASSERT_EQ(::symlink(linkText.c_str(), dir.file("middle").c_str()), 0);
            ASSERT_EQ(::symlink(dir.file("middle").c_str(), file.c_str()), 0);
        } else {
            ASSERT_EQ(::symlink(linkText.c_str(), file.c_str()), 0);
        }

        Panel p("4QXA74");
        p.parser->init(file);
        p.map->at("Hostname")->setStr("through the link");
        ASSERT_TRUE(p.parser->saveCfg()) << c.name;
        struct stat st {};
        // lstat describes the link itself, whereas the stat below follows it to the target; the
        // two calls cannot be exchanged.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
        EXPECT_EQ(valueOf(entriesOf(tvx::test::readFile(target)), "Hostname"), "through the link") << c.name;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(st.st_uid, 4321u) << c.name;
        EXPECT_EQ(st.st_gid, 4322u) << c.name;
        // Both folders are searched, the target's and the link's, since a temporary file could be
        // left in either.
        EXPECT_TRUE(tempFiles(target).empty()) << c.name;
        EXPECT_TRUE(tempFiles(file).empty()) << c.name;
    }
}

TEST(AtomicSave, KeepsModeAndOwnerAndStartUpRemovesLeftovers)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    {
        Panel p("4QXA74");
        p.parser->init(file);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    // What saves cut short by a crash leave, and what is no such leftover.
    tvx::test::writeFile(file + ".tmpAb12Cd", "left by a crash");
    tvx::test::writeFile(file + ".tmpXy34Zw", "left by another crash");
    // "Folder" has six letters, so the name fits the pattern of a leftover, but it is a directory
    // and start-up must leave it. "Longer1" has seven characters and does not fit.
    ASSERT_EQ(::mkdir((file + ".tmpFolder").c_str(), 0755), 0);
    tvx::test::writeFile(file + ".tmpLonger1", "not ours");
    Panel p("4QXA74");
    p.parser->init(file);
    EXPECT_EQ(tempFiles(file), std::vector<std::string>{file + ".tmpFolder"});
    EXPECT_TRUE(tvx::test::fileExists(file + ".tmpLonger1"));
    p.map->at("Hostname")->setStr("changed");
    ASSERT_TRUE(p.parser->saveCfg());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(valueOf(entriesOf(tvx::test::readFile(file)), "Hostname"), "changed");
}

TEST(AtomicSave, KilledWhileSavingLeavesTheOldOrTheNewFile)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    const std::string small(10, 's');
    const std::string big(3 * 1024 * 1024, 'b'); // a save takes a while (below the 4 MiB limit)
    Panel p("4QXA74");
    p.parser->init(file);
    p.map->at("Hostname")->setStr(big);
    // The size of a complete file with the big hostname. The parent compares temporary files with
    // it to see that the new content is fully written but not yet renamed into place.
    const off_t bigSize = static_cast<off_t>(p.parser->renderCfg().size());
    // Six rounds are three moments to kill, round % 3, each tried after one save and again after
    // two, round / 3 + 1.
    for (int round = 0; round < 6; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(progress[0]);
            // The child saves the small and the big text in turn and reports each save with one
            // byte. The bound lets it end by itself, and it leaves through _exit so that it does
            // not run the parent's clean-up, such as the removal of the temporary folder.
            for (int i = 0; i < 100000; ++i) {
                p.map->at("Hostname")->setStr(i % 2 ? big : small);
                p.parser->saveCfg();
                if (::write(progress[1], "s", 1) != 1)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(progress[1]);
        // Kill it while the new content is being written, once it is
        // written but not yet in place, or right after a save, wherever the
        // next one is.
        const int when = round % 3;
        bool ok = true;
        char c;
        // read blocks until the child reports a save. The parent closed its own write end above,
        // so a child that dies early gives end of file and ok becomes false instead of the test
        // hanging.
        for (int saved = 0; ok && saved < round / 3 + 1; ++saved)
            ok = ::read(progress[0], &c, 1) == 1;
        if (ok && when < 2) {
            ok = tvx::test::waitFor([&] {
                for (const auto& tmp : tempFiles(file)) {
                    struct stat st {};
                    // stat can fail because the child renamed the file after it was listed; that
                    // one is skipped and the search repeated.
                    if (::stat(tmp.c_str(), &st) == 0 && (when == 0 ? st.st_size > 0 : st.st_size == bigSize))
                        return true;
                }
                return false;
            });
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(progress[0]);
        // Checked only after the kill and waitpid, so a failed round leaves no child running.
        ASSERT_TRUE(ok) << "round " << round << ": the saving child was not caught saving";
        SafeFile::removeLeftovers(file); // each round catches its own save

        Panel q("4QXA74");
        // These steps stand in for init, which could complete the file or write it anew; the file
        // must be read just as the killed save left it.
        q.parser->genDeviceId();
        q.parser->initCfgParams();
        ASSERT_TRUE(q.parser->readCfg(file, true)) << "round " << round;
        const std::string host = q.get("Hostname");
        EXPECT_TRUE(host == big || host == small || host.empty()) << host.size();
        // A file cut off after the hostname would pass the check above, so the ids must also be
        // complete and in the order of savedNames.
        EXPECT_EQ(idsOf(entriesOf(tvx::test::readFile(file))), q.parser->savedNames());
    }
    // Temporary files left by the killed saves go at the next start.
    Panel next("4QXA74");
    next.parser->init(file);
    EXPECT_TRUE(tempFiles(file).empty());
    next.map->at("Hostname")->setStr("after");
    EXPECT_TRUE(next.parser->saveCfg());
    EXPECT_TRUE(tempFiles(file).empty());
}

// ---- favourites ---------------------------------------------------------------

TEST(Favourites, NumberingTable)
{
    struct Step {
        const char* op; // add, remove
        const char* url;
        std::vector<std::string> urls;
        std::vector<uint64_t> pos;
    };
    const Step steps[] = {
        {"add", "a", {"a"}, {1}},
        {"add", "b", {"a", "b"}, {1, 2}},
        {"add", "c", {"a", "b", "c"}, {1, 2, 3}},
        {"add", "d", {"a", "b", "c", "d"}, {1, 2, 3, 4}},
        {"remove", "b", {"a", "c", "d"}, {1, 2, 3}},
        {"add", "e", {"a", "c", "d", "e"}, {1, 2, 3, 4}},
        {"add", "", {"a", "c", "d", "e"}, {1, 2, 3, 4}},
        {"add", "c", {"a", "c", "d", "e"}, {1, 2, 3, 4}},
        {"add", "C", {"a", "c", "d", "e", "C"}, {1, 2, 3, 4, 5}},
        {"remove", "x", {"a", "c", "d", "e", "C"}, {1, 2, 3, 4, 5}},
        {"remove", "", {"a", "c", "d", "e", "C"}, {1, 2, 3, 4, 5}},
        {"remove", "a", {"c", "d", "e", "C"}, {1, 2, 3, 4}},
        {"remove", "C", {"c", "d", "e"}, {1, 2, 3}},
    };
    auto list = std::make_shared<FavList>();
    // The steps share one list, so each expected state builds on the one before. Removing "b"
    // moves c and d from 3 and 4 to 2 and 3; adding an empty or known address and removing an
    // unknown one change nothing.
    for (const auto& s : steps) {
        if (std::string(s.op) == "add")
            list->addFav(s.url);
        else
            list->removeFav(s.url);
        EXPECT_EQ(urls(list), s.urls) << s.op << " " << s.url;
        EXPECT_EQ(positions(list), s.pos) << s.op << " " << s.url;
    }
    // getItem goes by position, counted from 1: c, d and e are left at 1, 2 and 3. A position
    // without an entry gives an empty text.
    EXPECT_EQ(list->getItem(2), "d");
    EXPECT_EQ(list->getItem(7), "");
    EXPECT_TRUE(list->isDuplicate("e"));
    EXPECT_FALSE(list->isDuplicate("E"));
}

TEST(Favourites, ItemsWithGapsAndSorting)
{
    auto list = std::make_shared<FavList>();
    list->addItem("five", 5);
    list->addItem("two", 2);
    list->addItem("also2", 2);
    list->addItem("two", 7); // duplicate address
    list->addItem("", 1);
    list->sortFavs();
    // The second "two" and the empty address were not taken. Sorting goes by position, and the two
    // entries at 2 keep the order in which they were added, so getItem(2) finds the first.
    EXPECT_EQ(urls(list), (std::vector<std::string>{"two", "also2", "five"}));
    EXPECT_EQ(list->getItem(2), "two");
    // A removal lowers the positions after it by one, gaps included.
    list->removeFav("two");
    EXPECT_EQ(positions(list), (std::vector<uint64_t>{1, 4}));
    list->addFav("new");
    // The new position is the number of entries plus one, here 2 + 1 = 3, and not one more than
    // the highest; it may therefore be lower than that of the entry before it.
    EXPECT_EQ(positions(list), (std::vector<uint64_t>{1, 4, 3}));
    list->clear();
    EXPECT_EQ(list->size(), 0u);
}

// A reading of the file asked for before other changes of the list (and
// run after them) installs what one call at a time gives: its entries,
// then the later adds and removes; a list replaced as a whole after it, or
// changed more often than is kept, stays as it is.
TEST(Favourites, AReadingAskedForEarlierKeepsTheLaterChanges)
{
    struct Row {
        const char* name;
        std::function<void(FavList&)> later;
        std::vector<std::string> after;
        FavList::InstallE done;
    };
    // "x" is only in the file, "a" is in both, and "b", added to the list below, is missing here,
    // so it has to disappear whenever the reading is installed.
    const std::vector<std::string> read = {"x", "a"};
    const Row rows[] = {
        {"nothing later", [](FavList&) {}, {"x", "a"}, FavList::InstallE::eReplaced},
        {"an add", [](FavList& l) { l.addFav("c"); }, {"x", "a", "c"}, FavList::InstallE::eMadeAgain},
        {"an add of what the file holds", [](FavList& l) { l.addFav("x"); }, {"x", "a"},
         FavList::InstallE::eMadeAgain},
        {"a remove", [](FavList& l) { l.removeFav("a"); }, {"x"}, FavList::InstallE::eMadeAgain},
        {"a remove of what only the file holds", [](FavList& l) { l.removeFav("x"); }, {"a"},
         FavList::InstallE::eMadeAgain},
        {"an add then its remove",
         [](FavList& l) {
             l.addFav("c");
             l.removeFav("c");
         },
         {"x", "a"}, FavList::InstallE::eMadeAgain},
        {"a later reading", [](FavList& l) { l.replaceAll({{"r", 1}}); }, {"r"}, FavList::InstallE::eKept},
        {"more changes than are kept",
         [](FavList& l) {
             // The loop makes one call more than the number of edits kept, so the changes since
             // the stamp can no longer be made again on top of the reading, and the list stays as
             // it is.
             for (size_t i = 0; i <= FavList::scmMaxKeptEdits; ++i)
                 l.removeFav(i % 2 ? "a" : "b");
             l.addFav("c");
         },
         {"c"}, FavList::InstallE::eKept},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FavList list(false);
        list.addFav("a");
        list.addFav("b");
        // The stamp must be taken after "a" and "b" are added and before the later changes: it
        // separates what the reading replaces from what has to be repeated after it.
        ChangeStamp::Since since = ChangeStamp::Since::take();
        row.later(list);
        std::vector<FavT> entries;
        for (const std::string& u : read)
            entries.push_back(FavT{u, entries.size() + 1});
        EXPECT_EQ(list.replaceSince(entries, since.value()), row.done);
        std::vector<std::string> now;
        for (const FavT& f : list.getFavs())
            now.push_back(f.url);
        EXPECT_EQ(now, row.after);
    }
}

} // namespace
