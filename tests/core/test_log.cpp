#include "TestSupport.h"

#include "core/Log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

namespace {

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    Log::RepeatedLine::Clock fn()
    {
        return [this] { return t; };
    }
};

TEST(RepeatedLine, OnChangeThenOncePerIntervalWithCount)
{
    using namespace std::chrono_literals;
    LogCapture log(Log::eDebug);
    FakeClock clock;
    Log::RepeatedLine line(1min, clock.fn());
    const std::string down = "Foo: bus not there\n";

    // Ten minutes of attempts every 100 ms: one line, then one a minute.
    int written = 0;
    for (int i = 0; i < 6000; ++i) {
        written += line.log(Log::eWarning, down);
        clock.t += 100ms;
    }
    EXPECT_EQ(written, 10);
    const std::string first = "[warning]Foo: bus not there\n[warning]Foo: bus not there (repeated 600 times)\n";
    EXPECT_EQ(log.text().substr(0, first.size()), first);
    EXPECT_EQ(line.pending(), 599u);

    // Another text is a change: the count of the old one, then the new one.
    log.clear();
    EXPECT_TRUE(line.log(Log::eError, "Foo: refused"));
    EXPECT_EQ(log.text(), "[warning]Foo: bus not there (repeated 599 times)\n[error]Foo: refused");
    EXPECT_FALSE(line.log(Log::eError, "Foo: refused"));

    // Over: the count is written; the next occurrence is written at once.
    log.clear();
    line.clear();
    EXPECT_EQ(log.text(), "[error]Foo: refused (repeated 1 times)");
    line.clear();
    EXPECT_TRUE(line.log(Log::eError, "Foo: refused"));
    EXPECT_EQ(line.pending(), 0u);
}

TEST(RepeatedLine, ManyThreadsOneLine)
{
    LogCapture log(Log::eDebug);
    FakeClock clock;
    Log::RepeatedLine line(std::chrono::minutes(1), clock.fn());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                line.log(Log::eWarning, "Foo: again\n");
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(log.text(), "[warning]Foo: again\n");
    EXPECT_EQ(line.pending(), 3999u);
}

} // namespace
