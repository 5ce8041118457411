// Error codes and their errno values, the ioctl and semaphore errno maps,
// the library settings and the output conventions built on them.
#include "ErrorCodes.h"
#include "LibConfig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

using namespace zent;

TEST(ZentCodes, EveryCodeHasItsErrno)
{
    // Several codes share an errno, for example 29, 30, 31 and 1117 all give EIO, so a code cannot
    // be recovered from its errno.
    const struct {
        Code code;
        int err;
    } table[] = {
        {0, 0},          {1, ENOSYS},       {5, EACCES},      {6, ESTALE},       {8, ENOMEM},
        {13, EILSEQ},    {21, EBUSY},       {22, EPROTO},     {23, EILSEQ},      {25, ESPIPE},
        {29, EIO},       {30, EIO},         {31, EIO},        {33, EAGAIN},      {38, ENODATA},
        {50, EOPNOTSUPP}, {55, ENODEV},     {87, EINVAL},     {110, ENOENT},     {120, ENOSYS},
        {121, ETIMEDOUT}, {122, ENOBUFS},   {170, EBUSY},     {234, EMSGSIZE},   {995, EINTR},
        {1117, EIO},     {1167, ENOLINK},   {1168, ENOMEDIUM}, {1223, ECANCELED}, {1235, ECANCELED},
        {1305, EINVAL},  {1306, EINVAL},    {1359, EPERM},    {1784, EINVAL},
    };
    // Code 1359 maps to EPERM, which is also the fallback for codes not listed, so EPERM alone
    // does not tell a known code from an unknown one.
    for (const auto& row : table)
        EXPECT_EQ(errnoOfCode(row.code), row.err) << "code " << row.code;
    // Codes outside the table, among them the header check results that
    // are only reported as last values.
    for (Code other : {2u, 3u, 7u, 86u, 111u, 9999u, 0xFFFFFFFFu})
        EXPECT_EQ(errnoOfCode(other), EPERM) << "code " << other;
}

TEST(ZentCodes, IoctlAndSemaphoreErrnoMaps)
{
    // These maps do not undo errnoOfCode: ENODATA becomes 23 here, while 23 goes back to EILSEQ.
    const struct {
        int err;
        Code code;
    } table[] = {
        {EINTR, 995}, {EFAULT, 1784}, {EBUSY, 170}, {ENODEV, 1167}, {EINVAL, 87}, {EBADRQC, 87}, {ENOTTY, 1},
        {ENODATA, 23}, {EPROTO, 1117}, {EOPNOTSUPP, 22}, {EADDRNOTAVAIL, 50}, {ETIMEDOUT, 121},
    };
    for (const auto& row : table) {
        EXPECT_EQ(codeOfIoctlErrno(row.err), row.code) << "errno " << row.err;
        EXPECT_EQ(codeOfSemaphoreErrno(row.err), row.code) << "errno " << row.err;
    }
    // The two maps differ in their fallback. An unlisted errno is a general failure, 1359, for an
    // ioctl, but 33 for a semaphore. EAGAIN, which sem_trywait gives for a taken semaphore,
    // reaches 33 this way.
    for (int other : {EPERM, EIO, ENOSPC, EAGAIN, 0}) {
        EXPECT_EQ(codeOfIoctlErrno(other), 1359u) << "errno " << other;
        EXPECT_EQ(codeOfSemaphoreErrno(other), 33u) << "errno " << other;
    }
}

class ZentLibConfig : public ::testing::Test {
protected:
    LibConfig cfg; // a pair of its own, not the process-wide one
    // The value is passed on by address, so the tests can use constants. The size is 4 unless a
    // test gives another one.
    uint32_t set(uint32_t id, uint32_t v, uint32_t size = 4) { return cfg.set(id, &v, size); }
};

TEST_F(ZentLibConfig, StartsWithOneByteAndOneByteText)
{
    // The 0 differs from the expected 1, so a get that returns success without storing anything is
    // noticed.
    uint32_t v = 0;
    EXPECT_EQ(cfg.get(0, &v, 4), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(cfg.get(1, &v, 4), 0u);
    EXPECT_EQ(v, 1u);
}

TEST_F(ZentLibConfig, IdSizeAndPointerAreChecked)
{
    uint32_t v = 4;
    // Just the ids 0 and 1 are in use, and the size must be exactly 4, for reading as well as for
    // writing.
    EXPECT_EQ(cfg.set(2, &v, 4), 87u);
    EXPECT_EQ(cfg.set(0, &v, 2), 87u);
    EXPECT_EQ(cfg.set(0, nullptr, 4), 87u);
    EXPECT_EQ(cfg.get(2, &v, 4), 87u);
    EXPECT_EQ(cfg.get(1, &v, 8), 87u);
    EXPECT_EQ(cfg.get(1, nullptr, 4), 87u);
    // The refused calls tried to store 4, and the width is still 1: checking comes before storing.
    EXPECT_EQ(cfg.valueWidth(), 1u);
}

TEST_F(ZentLibConfig, WidthTakesOnlyOneOrFour)
{
    EXPECT_EQ(set(0, 4), 0u);
    EXPECT_EQ(cfg.valueWidth(), 4u);
    // A refused width leaves the last good one, 4, in force instead of falling back to the
    // default.
    for (uint32_t bad : {0u, 2u, 3u, 8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(set(0, bad), 87u) << bad;
        EXPECT_EQ(cfg.valueWidth(), 4u);
    }
    EXPECT_EQ(set(0, 1), 0u);
    EXPECT_EQ(cfg.valueWidth(), 1u);
    // The text encoding is stored as given.
    EXPECT_EQ(set(1, 2), 0u);
    EXPECT_EQ(cfg.textEncoding(), 2u);
}

TEST_F(ZentLibConfig, ByteOutputsStayInsideTheWidth)
{
    for (uint32_t width : {1u, 4u}) {
        ASSERT_EQ(set(0, width), 0u);
        unsigned char buf[8];
        // The fill value shows which bytes were written. With width 4 the buffer must become 5A 00
        // 00 00 CC CC CC CC, with width 1 just the first byte changes.
        std::memset(buf, 0xCC, sizeof buf);
        ASSERT_EQ(putByte(cfg, buf, 0x5A), 0u);
        EXPECT_EQ(buf[0], 0x5A);
        for (uint32_t i = 1; i < width; ++i)
            EXPECT_EQ(buf[i], 0) << "width " << width << " byte " << i;
        for (uint32_t i = width; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], 0xCC) << "canary after width " << width << " byte " << i;
        std::memset(buf, 0xCC, sizeof buf);
        ASSERT_EQ(putBool(cfg, buf, true), 0u);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[width], 0xCC);
        EXPECT_EQ(checkByteSize(cfg, width), 0u);
        // The size must equal the width exactly. A larger buffer, 4 bytes at width 1, is refused
        // as well.
        EXPECT_EQ(checkByteSize(cfg, width == 1 ? 4 : 1), 87u);
    }
    EXPECT_EQ(putByte(cfg, nullptr, 1), 87u);
}

TEST_F(ZentLibConfig, ByteAndBooleanInputs)
{
    bool b = false;
    uint8_t v = 0;
    const uint8_t two = 2;
    ASSERT_EQ(getBool(cfg, &two, b), 0u);
    EXPECT_TRUE(b); // width 1: any byte but 0
    ASSERT_EQ(getByte(cfg, &two, v), 0u);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(set(0, 4), 0u);
    // 0x101 is 257, and getByte keeps its low byte, which is 1. The higher bits are dropped
    // without an error.
    const uint32_t wordTwo = 2, wordOne = 1, wordHigh = 0x101;
    ASSERT_EQ(getBool(cfg, &wordTwo, b), 0u);
    EXPECT_FALSE(b); // other widths: the word must equal 1
    ASSERT_EQ(getBool(cfg, &wordOne, b), 0u);
    EXPECT_TRUE(b);
    ASSERT_EQ(getByte(cfg, &wordHigh, v), 0u);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(getBool(cfg, nullptr, b), 87u);
    EXPECT_EQ(getByte(cfg, nullptr, v), 87u);
}

TEST_F(ZentLibConfig, TextFitsOrIsCut)
{
    char buf[8];
    // Filling with 'x' leaves no zero byte in the buffer, so the terminator found later must come
    // from putText.
    std::memset(buf, 'x', sizeof buf);
    // "Panel 12" needs 9 bytes with its terminator.
    EXPECT_EQ(putText(cfg, buf, 9 - 1, "Panel %u", 12u), 234u);
    // Eight bytes hold seven characters and the terminator. The 234 reports the cut, yet the
    // buffer still contains a proper string.
    EXPECT_STREQ(buf, "Panel 1");
    char fit[9];
    EXPECT_EQ(putText(cfg, fit, sizeof fit, "Panel %u", 12u), 0u);
    EXPECT_STREQ(fit, "Panel 12");
    EXPECT_EQ(putText(cfg, fit, 0, "x"), 87u);
    EXPECT_EQ(putText(cfg, nullptr, 4, "x"), 87u);
    // A text that cannot be formatted (a wide character the C locale lacks).
    const wchar_t bad[] = {0x20AC, 0};
    // The conversion fails because the test runs in the C locale. This formatting error, 13, is
    // kept apart from 234 for a text that is too long.
    EXPECT_EQ(putText(cfg, fit, sizeof fit, "%ls", bad), 13u);
}

TEST_F(ZentLibConfig, TextNeedsEncodingOne)
{
    char buf[16] = "unchanged";
    ASSERT_EQ(set(1, 2), 0u);
    EXPECT_EQ(putText(cfg, buf, sizeof buf, "%s", "text"), 1359u);
    // One byte would be too small for the text, yet the result is 1359 and not 234, so the
    // encoding is checked before the size.
    EXPECT_EQ(putText(cfg, buf, 1, "%s", "text"), 1359u);
    EXPECT_STREQ(buf, "unchanged");
}
