// The files of the system the library reads (BIOS version and date, the
// interrupt list), from fixture trees put in place of / through the path
// seam, and the firmware values built on them.
#include "PanelTestSupport.h"

#include "SystemFiles.h"
#include "TestSupport.h"

#include <sys/stat.h>

#include <filesystem>

using namespace zenttest;
using zent::Code;

namespace {

// A fixture tree standing in for / while the test runs.
class FilesTest : public PanelTest {
protected:
    // The base fixture is set up first and torn down last, so the replaced root is in force only
    // between the two.
    void SetUp() override
    {
        PanelTest::SetUp();
        // The root is global to the library, so the previous value is kept and put back in
        // TearDown; otherwise later tests would read this fixture's tree.
        previousRoot = zent::setSystemRoot(root.path());
        std::filesystem::create_directories(root.path() + "/sys/class/dmi/id");
        std::filesystem::create_directories(root.path() + "/proc");
    }
    void TearDown() override
    {
        zent::setSystemRoot(previousRoot);
        PanelTest::TearDown();
    }

    // Paths are given as on the real system, with their leading slash, and are appended to the
    // fixture root.
    void put(const char* path, const std::string& content) { tvx::test::writeFile(root.path() + path, content); }
    void drop(const char* path) { std::filesystem::remove(root.path() + path); }

    tvx::test::TempDir root{"zentroot"};
    std::string previousRoot;
};

// A /proc/interrupts of two CPUs around the line of interest.
std::string interrupts(const std::string& line)
{
    // None of the surrounding lines ends in the name searched for, so the answer depends on the
    // given line alone. That line comes without its line feed, which is added here.
    return "           CPU0       CPU1\n"
           "  0:         42          0   IO-APIC   2-edge      timer\n" +
           line +
           "\n"
           "NMI:          0          0   Non-maskable interrupts\n";
}

} // namespace

TEST(ZentSystemFiles, FirstLineOfATextAndThePathSeam)
{
    EXPECT_EQ(zent::firstLineOf("1.2.3\nrest"), "1.2.3");
    EXPECT_EQ(zent::firstLineOf("no newline"), "no newline");
    EXPECT_EQ(zent::firstLineOf("\nsecond"), "");
    // The length is passed explicitly because a plain literal would end at the NUL. All 6
    // characters go in, and the line still stops at the NUL.
    EXPECT_EQ(zent::firstLineOf(std::string_view("ab\0cd\n", 6)), "ab");
    EXPECT_EQ(zent::firstLineOf(""), "");

    EXPECT_EQ(zent::systemPath(zent::kBiosDatePath), "/sys/class/dmi/id/bios_date") << "real paths by default";
    // setSystemRoot returns the root it replaces. The last check uses that to verify the fixture
    // root and restore the old one in a single call.
    std::string old = zent::setSystemRoot("/tmp/fixture");
    EXPECT_EQ(zent::systemPath(zent::kInterruptsPath), "/tmp/fixture/proc/interrupts");
    EXPECT_EQ(zent::setSystemRoot(old), "/tmp/fixture");
}

TEST(ZentSystemFiles, InterruptScanner)
{
    // The name counts only as the last word of a line, with a blank or tab before it. Hence "eth0,
    // vlox" matches and "vlox, eth0" doesn't, a trailing blank or carriage return spoils the
    // match, and a name alone at the start of a line isn't found. A line feed starts afresh, so a
    // name split over two lines never matches.
    const struct {
        const char* text;
        bool found;
    } cases[] = {
        {" 45:  0  0  IO-APIC 45-fasteoi   vlox\n", true},
        {" 45:  0  0  IO-APIC 45-fasteoi\tvlox\n", true},
        {" 45:  0  0  IO-APIC 45-fasteoi   vlox", true}, // the last line without line feed
        {" 45:  0  0  IO-APIC 45-fasteoi   vlox2\n", false},
        {" 45:  0  0  IO-APIC 45-fasteoi   xvlox\n", false},
        {" 45:  0  0  IO-APIC 45-fasteoi   vlox \n", false},
        {" 45:  0  0  IO-APIC 45-fasteoi   vlox\r\n", false},
        {" 45:  0  0  IO-APIC   vlox, eth0\n", false},
        {" 45:  0  0  IO-APIC   eth0, vlox\n", true},
        {"vlox\n", false},
        {" vlox\n", true},
        {"\n\n vlox\n\n", true},
        {"", false},
        {"vlo\nx vlox\n", true},
        {" vl\nox\n", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // Whole, and byte by byte: pieces never change the answer.
        zent::InterruptScanner whole("vlox");
        whole.feed(text.data(), text.size());
        // finish() has to follow the last feed: it settles a final line that has no line feed.
        whole.finish();
        EXPECT_EQ(whole.found(), c.found) << '"' << c.text << '"';
        zent::InterruptScanner bytes("vlox");
        // A read from the file can end in the middle of a name, so the scanner must keep its state
        // between calls.
        for (char ch : text)
            bytes.feed(&ch, 1);
        bytes.finish();
        EXPECT_EQ(bytes.found(), c.found) << '"' << c.text << '"';
    }
    // The text is a blank directly followed by the line end, the one place where an empty name
    // could seem to match.
    zent::InterruptScanner empty("");
    empty.feed(" \n", 2);
    empty.finish();
    EXPECT_FALSE(empty.found()) << "an empty name is never found";
    // A name of 40 characters is beyond what the scanner accepts: it isn't found even though the
    // line holds exactly a blank and that name.
    zent::InterruptScanner tooLong(std::string(40, 'x'));
    std::string line = " " + std::string(40, 'x');
    tooLong.feed(line.data(), line.size());
    tooLong.finish();
    EXPECT_FALSE(tooLong.found());
}

TEST_F(FilesTest, BiosVersionAndDate)
{
    zent::CVlox& d = device();
    char text[32];
    // Both values follow the same text rules, so the whole sequence runs once for each file and
    // its id.
    const struct {
        const char* path;
        uint32_t id;
    } files[] = {{zent::kBiosVersionPath, 21}, {zent::kBiosDatePath, 23}};
    for (const auto& f : files) {
        put(f.path, "T1.06.2\nsecond line\n");
        ASSERT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 0u) << f.id;
        EXPECT_STREQ(text, "T1.06.2");
        put(f.path, "05/17/2024");
        ASSERT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 0u) << "a line without line feed";
        EXPECT_STREQ(text, "05/17/2024");
        put(f.path, "\n");
        ASSERT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 0u) << "an empty line";
        EXPECT_STREQ(text, "");

        // The library's text rules: a line that does not fit is cut and
        // terminated with 234; exactly fitting succeeds.
        put(f.path, "0123456789\n");
        // Ten characters and the terminator need exactly 11 bytes.
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, 11), 0u);
        EXPECT_STREQ(text, "0123456789");
        // The filler shows where writing stops. With size 10 there is room for nine characters and
        // the terminator, so text[10], the first byte past the buffer, must keep its 'z'.
        std::memset(text, 'z', sizeof text);
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, 10), 234u);
        EXPECT_STREQ(text, "012345678");
        EXPECT_EQ(text[10], 'z') << "nothing written beyond the size";
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, 0), 87u);
        uint32_t two = 2;
        // With library setting 1 at 2 the same call is refused with 1359. The settings are shared
        // state, so they are reset before the remaining cases.
        zent::libConfig().set(1, &two, 4);
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 1359u);
        resetLibConfig();

        // Missing, empty, unreadable.
        put(f.path, "");
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 30u) << "no first line";
        drop(f.path);
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 110u);
        // Each kind of object takes the same path in turn, so the previous one has to be removed
        // first. A missing file gives 110, and one that exists but yields no line gives 30.
        std::filesystem::create_directory(root.path() + f.path);
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 30u) << "a folder in its place";
        std::filesystem::remove(root.path() + f.path);
        // A FIFO without writer neither blocks nor reads.
        ASSERT_EQ(::mkfifo((root.path() + f.path).c_str(), 0600), 0);
        EXPECT_EQ(d.ZentGetFirmwareValue(f.id, text, sizeof text), 30u);
        drop(f.path);
    }
}

TEST_F(FilesTest, LongDmiLineIsReadBounded)
{
    zent::CVlox& d = device();
    // The line is cut at kMaxFirstLine and still counts as success, so an oversized file can't
    // make the library collect all 100000 characters.
    put(zent::kBiosVersionPath, std::string(100000, 'A') + "\n");
    std::string line;
    ASSERT_EQ(zent::readFirstLine(zent::systemPath(zent::kBiosVersionPath), line), 0u);
    EXPECT_EQ(line.size(), zent::kMaxFirstLine);
    // The buffer is larger than the cut line, so the result is 0 and not 234: the limit of the
    // reader applies here, not the size given by the caller.
    std::vector<char> text(8192, 'z');
    EXPECT_EQ(d.ZentGetFirmwareValue(21, text.data(), static_cast<uint32_t>(text.size())), 0u);
    EXPECT_EQ(std::strlen(text.data()), zent::kMaxFirstLine);
}

TEST_F(FilesTest, ControllerInterruptInTheList)
{
    zent::CVlox& d = device();
    const struct {
        std::string line;
        uint8_t found;
    } cases[] = {
        {" 45:     102345      98765   IO-APIC  45-fasteoi   vlox", 1},
        {" 45:     102345      98765   IO-APIC  45-fasteoi   eth0, vlox", 1},
        {" 45:     102345      98765   IO-APIC  45-fasteoi   vloxdma", 0},
        {" 45:     102345      98765   IO-APIC  45-fasteoi   ahci[0000:00:17.0]", 0},
    };
    for (const auto& c : cases) {
        put(zent::kInterruptsPath, interrupts(c.line));
        // The starting value 9 is neither answer, so a call that succeeds without writing the byte
        // is noticed.
        uint8_t b = 9;
        ASSERT_EQ(d.ZentGetFirmwareValue(40, &b, 1), 0u) << c.line;
        EXPECT_EQ(b, c.found) << c.line;
    }
    // The value is a single byte and a larger size is refused, unlike the texts above, which
    // accept any size that isn't zero.
    uint32_t w = 0;
    EXPECT_EQ(d.ZentGetFirmwareValue(40, &w, 4), 87u) << "one byte";

    // A list of many CPUs: lines far longer than one read.
    std::string wide = " 45:";
    // 2048 columns of 11 characters make a line of more than 22000 bytes, with the name at its
    // very end, so the match depends on state carried from one read to the next.
    for (int cpu = 0; cpu < 2048; ++cpu)
        wide += "          7";
    wide += "   PCI-MSI 524288-edge      vlox";
    put(zent::kInterruptsPath, interrupts(wide));
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetFirmwareValue(40, &b, 1), 0u);
    EXPECT_EQ(b, 1);

    // Missing and unreadable lists give the same codes as the text files, not a successful answer
    // of 0.
    drop(zent::kInterruptsPath);
    EXPECT_EQ(d.ZentGetFirmwareValue(40, &b, 1), 110u);
    std::filesystem::create_directory(root.path() + zent::kInterruptsPath);
    EXPECT_EQ(d.ZentGetFirmwareValue(40, &b, 1), 30u);
    std::filesystem::remove(root.path() + zent::kInterruptsPath);
}

TEST_F(FilesTest, OversizedInterruptListIsAReadError)
{
    const std::string path = zent::systemPath(zent::kInterruptsPath);
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string line(1023, ' ');
        line += '\n';
        // Lines of 1024 bytes are written until the total has passed the limit, so the matching
        // line that follows lies beyond it.
        for (uint64_t written = 0; written <= zent::kMaxInterruptsBytes; written += line.size())
            std::fwrite(line.data(), 1, line.size(), f);
        std::fputs(" 45: 0 vlox\n", f);
        // Closing flushes the buffered data; the scan below opens the file by its path and would
        // otherwise see a shorter one.
        std::fclose(f);
    }
    bool found = false;
    // A list that is too long must be reported as an error, because "not found" would be a wrong
    // answer for the part left unread.
    EXPECT_EQ(zent::scanInterrupts(path, "vlox", found), 30u);
    // Cut to four blank lines, the same file scans without error, which shows that its size caused
    // the failure.
    std::filesystem::resize_file(path, 4096);
    EXPECT_EQ(zent::scanInterrupts(path, "vlox", found), 0u);
    EXPECT_FALSE(found);
}

// The real paths: this binary sees its own tmpfs at /sys/class.
TEST_F(SimTest, BiosDateAtItsRealPath)
{
    // create_directories returns false when the folder already exists, so that case is accepted by
    // the second check.
    ASSERT_TRUE(std::filesystem::create_directories("/sys/class/dmi/id") ||
                std::filesystem::is_directory("/sys/class/dmi/id"));
    // No root is replaced in this fixture, so the library's default path is what gets tested.
    tvx::test::writeFile(zent::kBiosDatePath, "12/24/2023\n");
    zent::CVlox& d = device();
    char text[16];
    ASSERT_EQ(d.ZentGetFirmwareValue(23, text, sizeof text), 0u);
    EXPECT_STREQ(text, "12/24/2023");
    // Removing the file gives the missing case and also leaves nothing behind for tests that run
    // later.
    std::filesystem::remove(zent::kBiosDatePath);
    EXPECT_EQ(d.ZentGetFirmwareValue(23, text, sizeof text), 110u);
}
