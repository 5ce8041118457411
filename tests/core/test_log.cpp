#include "TestSupport.h"

#include "core/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

// ---- lines made on behalf of bus callers; the file's bound -------------------

// A log of its own with a clock the test moves and the given bound.
struct OwnLog {
    explicit OwnLog(size_t maxBytes = Log::Logger::scmMaxFileBytes)
        : dir("tvxlog"), path(dir.file("own.log")),
          logger(new Log::Logger(path, [this] { return t; }, maxBytes))
    {
        logger->setLogLevel(Log::eDebug);
        previous = Log::current();
        Log::setCurrent(logger);
    }
    ~OwnLog() { end(); }
    void end()
    {
        if (!logger)
            return;
        Log::setCurrent(previous);
        delete logger;
        logger = nullptr;
    }
    std::string text() const { return tvx::test::readFile(path); }
    size_t size() const
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }

    tvx::test::TempDir dir;
    std::string path;
    std::chrono::steady_clock::time_point t{};
    Log::Logger* logger;
    Log::Logger* previous = nullptr;
};

void unknownInterface(const std::string& name) { LOG_WARNING << "Foo: no service for the interface " << name << "\n"; }
void refusedValue(const std::string& name) { LOG_ERROR << "Foo: the " << name << " is not valid\n"; }
void detail(const std::string& name) { LOG_DEBUG << "Foo: asked for " << name << "\n"; }

// Two names in turn defeat a fold of repeated texts: the limit is the
// statement's, whatever its text. A flood costs scmSiteLines lines a minute;
// the next line written after it says how many were left out, and so does
// the log's end for a count no later line wrote.
TEST(CallerLines, LimitedPerStatementWhateverTheText)
{
    using namespace std::chrono_literals;
    const unsigned limit = Log::Logger::scmSiteLines;
    OwnLog log;
    {
        Log::CallerScope caller;
        for (int i = 0; i < 3000; ++i) {
            unknownInterface(i % 2 ? "if1xxxxxxxxxx" : "if0xxxxxxxxxx");
            detail("x");
        }
        refusedValue("mode");
    }
    std::string text = log.text();
    EXPECT_EQ(tvx::test::countOf(text, "[warning]Foo: no service for the interface "), limit) << text;
    // Another statement has a limit of its own; debug lines have none.
    EXPECT_EQ(tvx::test::countOf(text, "[error]Foo: the mode is not valid\n"), 1u);
    EXPECT_EQ(tvx::test::countOf(text, "[debug]Foo: asked for x\n"), 3000u);
    EXPECT_EQ(tvx::test::countOf(text, "left out"), 0u);

    // Outside a caller's service nothing is limited.
    unknownInterface("if2xxxxxxxxxx");
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]Foo: no service for the interface "), limit + 1);

    // Within the minute still nothing; after it, the count, then the line.
    {
        Log::CallerScope caller;
        log.t += 59s;
        unknownInterface("if3xxxxxxxxxx");
        log.t += 1s;
        unknownInterface("if4xxxxxxxxxx");
    }
    text = log.text();
    EXPECT_EQ(tvx::test::countOf(text, "if3x"), 0u) << text;
    EXPECT_NE(text.find("[warning]... " + std::to_string(3000 - limit + 1) +
                        " similar lines left out\n[warning]Foo: no service for the interface if4xxxxxxxxxx\n"),
              std::string::npos)
        << text;

    // A count that no later line wrote is written at the log's end.
    {
        Log::CallerScope caller;
        for (unsigned i = 0; i < limit + 5; ++i)
            unknownInterface("if5xxxxxxxxxx");
    }
    log.end();
    EXPECT_NE(log.text().find("[warning]... 6 similar lines left out (like: Foo: no service for the interface "
                              "if5xxxxxxxxxx)\n"),
              std::string::npos)
        << log.text();
}

// A repeated line folds one text; serving callers, its lines of any text
// are limited as well.
TEST(CallerLines, RepeatedLineOfChangingText)
{
    OwnLog log;
    Log::RepeatedLine line;
    {
        Log::CallerScope caller;
        for (int i = 0; i < 1000; ++i)
            line.log(Log::eWarning, std::string("Foo: refused ") + (i % 2 ? "a" : "b") + "\n");
    }
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]Foo: refused "), Log::Logger::scmSiteLines) << log.text();
}

TEST(CallerLines, ThreadsShareTheLimit)
{
    OwnLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            Log::CallerScope caller;
            for (int i = 0; i < 500; ++i)
                unknownInterface("if" + std::to_string(t));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]Foo: no service"), Log::Logger::scmSiteLines);
}

// The file never passes its bound: it starts over, as at start-up, with a
// line that says so; lines stay whole.
TEST(LogFile, StartsOverAtItsBound)
{
    const size_t bound = 4096;
    OwnLog log(bound);
    size_t largest = 0;
    const std::string filler(90, 'x');
    for (int i = 0; i < 1000; ++i) {
        LOG_DEBUG << "line " << i << " " << filler << "\n";
        largest = std::max(largest, log.size());
    }
    EXPECT_LE(largest, bound);
    const std::string text = log.text();
    const std::string note = "[warning]Log: the file reached its bound of 4096 bytes and was started over\n";
    EXPECT_EQ(text.substr(0, note.size()), note);
    EXPECT_NE(text.find("[debug]line 999 " + filler + "\n"), std::string::npos);
    // Whole lines after the note.
    const std::string rest = text.substr(note.size());
    EXPECT_EQ(rest.substr(0, 12), "[debug]line ");
    EXPECT_EQ(rest.back(), '\n');

    // The daemon's bound.
    EXPECT_EQ(Log::Logger::scmMaxFileBytes, 1024u * 1024u);
}

} // namespace
