#include "TestSupport.h"

#include "core/Log.h"

#include <gtest/gtest.h>

using tvx::test::LogCapture;

namespace {

TEST(Log, LineFormatAndThresholds)
{
    struct Case {
        Log::LogLevelE threshold;
        std::string expected;
    } cases[] = {
        {Log::eDebug, "[debug]d\n[info]i\n[warning]w\n[error]e\n"},
        {Log::eInfo, "[info]i\n[warning]w\n[error]e\n"},
        {Log::eWarning, "[warning]w\n[error]e\n"},
        {Log::eError, "[error]e\n"},
    };
    for (const auto& c : cases) {
        LogCapture log(c.threshold);
        LOG_DEBUG << "d\n";
        LOG_INFO << "i\n";
        LOG_WARNING << "w\n";
        LOG_ERROR << "e\n";
        EXPECT_EQ(log.text(), c.expected) << "threshold " << c.threshold;
    }
}

TEST(Log, PiecesMakeOneLine)
{
    LogCapture log(Log::eDebug);
    uint8_t small = 7;
    const char* nothing = nullptr;
    LOG_INFO << "count " << small << " neg " << -3 << " big " << 4000000000u << nothing << " ok " << 'c' << "\n";
    LOG_INFO << "after null\n";
    EXPECT_EQ(log.text(), "[info]count 7 neg -3 big 4000000000 ok c\n[info]after null\n");
}

TEST(Log, LoggerMethodAndRawWrite)
{
    LogCapture log(Log::eWarning);
    Log::Logger* l = Log::current();
    l->Log("dropped\n", Log::eInfo);
    l->Log("kept\n", Log::eError);
    l->writeRaw("raw\n");
    l->resetLogLevel();
    EXPECT_EQ(l->getLogLevel(), Log::eDebug);
    l->Log("now kept\n", Log::eDebug);
    EXPECT_EQ(log.text(), "[error]kept\nraw\n[debug]now kept\n");
}

TEST(Log, NoLoggerIsSilent)
{
    Log::Logger* saved = Log::current();
    Log::setCurrent(nullptr);
    LOG_ERROR << "goes nowhere\n";
    EXPECT_FALSE(Log::enabled(Log::eError));
    Log::setCurrent(saved);
}

TEST(Log, UnwritablePathThrowsCString)
{
    testing::internal::CaptureStderr();
    const char* thrown = nullptr;
    try {
        Log::Logger l("/nonexistent-dir/tavrix.log");
    } catch (const char* m) {
        thrown = m;
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "Couldn't create/open log file!");
    EXPECT_EQ(err, "Couldn't create/open log file /nonexistent-dir/tavrix.log\n");
}

TEST(Log, LevelNames)
{
    EXPECT_STREQ(Log::levelName(0), "debug");
    EXPECT_STREQ(Log::levelName(3), "error");
    EXPECT_STREQ(Log::levelName(9), "?");
}

} // namespace
