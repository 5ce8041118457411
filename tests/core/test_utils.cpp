/*
 * Runs the text and file helpers of core/Utils.h on fixed inputs and compares results, return
 * values and log text. The string helpers change their argument in place, so those tests work on
 * copies of table rows. The file helpers get files in a temporary folder, device nodes and paths
 * that can't be opened. Where logging matters, a LogCapture set up before the calls collects their
 * messages, and the text is compared exactly or searched.
 */
#include "TestSupport.h"

#include "core/Log.h"
#include "core/Utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <sstream>

using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// Both filters drop control characters, DEL and the bytes of non-ASCII letters. They differ on
// blanks: the first removes them but keeps the quotes, the second keeps spaces and the tab inside
// the text, even a trailing space.
TEST(Utils, CharacterRemoval)
{
    struct Case {
        std::string in, alnum, chars;
    } cases[] = {
        {"a b\tc\r\n", "abc", "a b\tc"},
        {"\x01x\x7fy\xc3\xa4", "xy", "xy"},
        {"'quoted' ", "'quoted'", "'quoted' "},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string a = c.in, b = c.in;
        removeNonAlNumChars(a);
        removeNonChars(b);
        EXPECT_EQ(a, c.alnum);
        EXPECT_EQ(b, c.chars);
    }
}

// Spaces, tabs, CR and LF all count as blank, and each function leaves the other end alone. A text
// of blanks only becomes empty from either side.
TEST(Utils, Trimming)
{
    struct Case {
        std::string in, l, r;
    } cases[] = {
        {"  x ", "x ", "  x"},
        {"    ", "", ""},
        {"\t\r\nab\r\n", "ab\r\n", "\t\r\nab"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string a = c.in, b = c.in;
        lTrim(a);
        rTrim(b);
        EXPECT_EQ(a, c.l);
        EXPECT_EQ(b, c.r);
    }
}

// Parsing stops at the first character that doesn't fit, so "12ab" gives 12. A number outside the
// int range gives 0 rather than the nearest limit, so callers can't tell a failure from a real 0.
TEST(Utils, StoiSafe)
{
    const std::pair<const char*, int> cases[] = {{"12ab", 12}, {"ab", 0},          {"-7", -7},
                                                 {"12345678901", 0}, {"  42", 42}, {"2147483647", 2147483647},
                                                 {"-2147483649", 0}, {"", 0},       {"+5", 5}};
    for (auto& [in, out] : cases)
        EXPECT_EQ(stoiSafe(in), out) << in;
}

TEST(Utils, GetlineSafeAllLineEnds)
{
    // CR LF must count as one line end, or an empty line would appear between "a" and "b".
    std::istringstream in("a\r\nb\rc\nd");
    std::string line;
    for (const char* expected : {"a", "b", "c", "d"}) {
        getlineSafe(in, line);
        EXPECT_EQ(line, expected);
        EXPECT_FALSE(in.eof());
    }
    // The stream reports its end only on the call after the last line, even though "d" has no line
    // end. A loop that tests eof() after each call therefore still handles "d".
    getlineSafe(in, line);
    EXPECT_EQ(line, "");
    EXPECT_TRUE(in.eof());
}

TEST(Utils, GetlineSafeKeepsLeadingBlanks)
{
    std::istringstream in("  x\n\n");
    std::string line;
    getlineSafe(in, line);
    EXPECT_EQ(line, "  x");
    // The empty second line is a real line: eof() stays false, which sets it apart from the empty
    // result at the end of input.
    getlineSafe(in, line);
    EXPECT_EQ(line, "");
    EXPECT_FALSE(in.eof());
}

// The result is the first line only, without control characters and trimmed at both ends.
TEST(Utils, ReadStringProp)
{
    TempDir dir;
    struct Case {
        std::string content, expected;
    } cases[] = {
        {"  42 \n", "42"},
        {"max 100\r\nsecond", "max 100"},
        {"   \n", ""},
        {"", ""},
        {"\tv\x01\n", "v"},
    };
    for (const auto& c : cases) {
        tvx::test::writeFile(dir.file("attr"), c.content);
        EXPECT_EQ(readStringProp(dir.file("attr")), c.expected);
    }
}

// The path "Unused" stands for no file: it gives an empty text silently, while a path that can't
// be opened also logs a warning.
TEST(Utils, ReadStringPropFailures)
{
    LogCapture log(Log::eDebug);
    EXPECT_EQ(readStringProp("Unused"), "");
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(readStringProp("/nonexistent/attr"), "");
    EXPECT_EQ(log.text(), "[warning]Failed to open /nonexistent/attr\n");
}

TEST(Utils, WriteStringProp)
{
    TempDir dir;
    LogCapture log(Log::eDebug);
    // The old content is longer than the new one, so reading back exactly "5" shows that no
    // remainder is left behind.
    tvx::test::writeFile(dir.file("attr"), "old content");
    EXPECT_TRUE(writeStringProp(dir.file("attr"), "5"));
    EXPECT_EQ(tvx::test::readFile(dir.file("attr")), "5");
    EXPECT_FALSE(writeStringProp("Unused", "1"));
    EXPECT_FALSE(tvx::test::fileExists("Unused"));
    EXPECT_FALSE(writeStringProp("/nonexistent/attr", "1"));
    EXPECT_TRUE(log.contains("[warning]Failed to open /nonexistent/attr\n"));
}

TEST(Utils, WriteStringPropReportsRejectedWrite)
{
    // /dev/full accepts the open and rejects every write.
    LogCapture log(Log::eDebug);
    EXPECT_FALSE(writeStringProp("/dev/full", "1"));
}

// The quiet forms read and write as the others but log nothing: the caller
// gets the errno value. Pipes and devices are refused without blocking.
TEST(Utils, QuietStringProp)
{
    TempDir dir;
    LogCapture log(Log::eDebug);
    std::string value = "unchanged";
    int err = 0;
    tvx::test::writeFile(dir.file("attr"), "  max 100\r\nsecond");
    EXPECT_TRUE(readStringPropQuiet(dir.file("attr"), value, &err));
    EXPECT_EQ(value, "max 100");
    EXPECT_TRUE(writeStringPropQuiet(dir.file("attr"), "7", &err));
    EXPECT_EQ(tvx::test::readFile(dir.file("attr")), "7");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int readErr, writeErr;
    } cases[] = {
        {"Unused", ENOENT, ENOENT},
        {dir.file("missing"), ENOENT, ENOENT},
        {dir.path(), EISDIR, EISDIR},
        {dir.file("fifo"), EINVAL, ENXIO}, // no reader: the open is refused
        {"/dev/null", EINVAL, EINVAL},
    };
    // Both values are reset for each path, and err again before the write, so that an errno value
    // left by an earlier call can't pass for the expected one. A failed read must leave the
    // caller's value untouched.
    for (const auto& c : cases) {
        value = "unchanged";
        err = 0;
        EXPECT_FALSE(readStringPropQuiet(c.path, value, &err)) << c.path;
        EXPECT_EQ(err, c.readErr) << c.path;
        EXPECT_EQ(value, "unchanged");
        err = 0;
        EXPECT_FALSE(writeStringPropQuiet(c.path, "1", &err)) << c.path;
        EXPECT_EQ(err, c.writeErr) << c.path;
    }
    // The refused write must not have created the file.
    EXPECT_FALSE(tvx::test::fileExists(dir.file("missing")));
    EXPECT_FALSE(writeStringPropQuiet("/dev/full", "1", &err)); // not a regular file
    EXPECT_EQ(log.text(), "");
}

TEST(Utils, CellReaders)
{
    TempDir dir;
    // Bytes are read as a big-endian number: 00 00 01 2c is 256 + 44 = 300, and the 8-bit reader
    // returns its low byte, 44. Only the first four bytes count, and shorter files aren't padded:
    // 01 02 gives 0x0102. The explicit lengths keep the zero bytes in the strings.
    struct Case {
        std::string bytes;
        uint32_t u32;
        uint8_t u8;
    } cases[] = {
        {std::string("\x00\x00\x01\x2c", 4), 300, 44},
        {std::string("\x12\x34\x56\x78\x9a", 5), 0x12345678, 0x78},
        {std::string("\x05", 1), 5, 5},
        {std::string("\x01\x02", 2), 0x0102, 0x02},
    };
    for (const auto& c : cases) {
        tvx::test::writeFile(dir.file("cell"), c.bytes);
        EXPECT_EQ(readParamUInt32(dir.file("cell")), c.u32);
        EXPECT_EQ(readParamUInt8(dir.file("cell")), c.u8);
    }
}

// A path that can't be opened gives 0 silently, whereas a file that opens but yields no data gives
// 0 and logs an error.
TEST(Utils, CellReaderFailures)
{
    TempDir dir;
    LogCapture log(Log::eDebug);
    EXPECT_EQ(readParamUInt32("Unused"), 0u);
    EXPECT_EQ(readParamUInt8("/nonexistent/cell"), 0u);
    EXPECT_EQ(log.text(), "");
    tvx::test::writeFile(dir.file("empty"), "");
    EXPECT_EQ(readParamUInt32(dir.file("empty")), 0u);
    EXPECT_EQ(log.text(), "[error]Failed to read: " + dir.file("empty") + "!\n");
    // The captured text accumulates, so it is cleared before the next exact comparison.
    log.clear();
    // Reading a folder fails with EISDIR.
    EXPECT_EQ(readParamUInt8(dir.path()), 0u);
    EXPECT_EQ(log.text(), "[error]readParamUInt8 failed: Is a directory\n");
}

} // namespace
