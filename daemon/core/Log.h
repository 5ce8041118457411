// The daemon's log: one text file, lines of the form "[level]text".
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

namespace Log {

enum LogLevelE { eDebug = 0, eInfo = 1, eWarning = 2, eError = 3 };

// "debug", "info", "warning", "error"; "?" for anything else.
const char* levelName(int level);

// Bus callers make the daemon write lines at will: while a thread serves a
// caller (a CallerScope below), the lines of one log statement (its place in
// the code, whatever its text) are limited to scmSiteLines a minute at level
// info and above; the lines left out are counted and the count is written as
// "... N similar lines left out" before the statement's next written line,
// and for every statement with a count when the log ends. Debug lines are
// not limited (a threshold for diagnosis); the file's bound holds for them.
//
// The file never grows beyond scmMaxFileBytes: a line that would take it
// past that starts the file over, as at start-up, with a line that says so.
class Logger {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr unsigned scmSiteLines = 10;
    static constexpr std::chrono::seconds scmSiteInterval{60};
    static constexpr size_t scmMaxFileBytes = 1024 * 1024;
    static constexpr size_t scmMaxSites = 4096;

    // Opens (truncates) the log file. Throws a C string on failure.
    // clock: the time source of the limits (tests pass their own);
    // maxBytes: the file's bound (tests pass a smaller one).
    explicit Logger(const std::string& path, Clock clock = Clock(), size_t maxBytes = scmMaxFileBytes);
    virtual ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Log(const std::string& text, LogLevelE level);
    void setLogLevel(LogLevelE level);
    void resetLogLevel();
    LogLevelE getLogLevel() const { return static_cast<LogLevelE>(threshold.load()); }
    int getMsgLevel() const { return msgLevel.load(); }
    bool isEnabled(LogLevelE level) const { return level >= threshold.load(); }

    // Writes "[" level "]" text as one line under the mutex and flushes.
    void writeLine(LogLevelE level, const std::string& text);
    // Writes text without a level prefix.
    void writeRaw(const std::string& text);
    // A line of the log statement site (one static text per statement) on
    // behalf of a bus caller: written within the site's limit, else counted.
    // True when written.
    bool writeLimited(LogLevelE level, const char* site, const std::string& text);

    // Held across fork() so a child never inherits a locked log.
    void lockForFork();
    void unlockAfterFork();

private:
    struct Site {
        std::chrono::steady_clock::time_point since{};
        unsigned written = 0;
        unsigned long leftOut = 0;
        LogLevelE level = eInfo;
        std::string sample; // the start of the last line written
    };

    void writeLocked(const std::string& text);
    void startOverLocked();

    pthread_mutex_t mtx;
    const std::string path;
    std::ofstream out;
    std::atomic<int> threshold{eInfo};
    std::atomic<int> msgLevel{eInfo};
    const Clock now;
    const size_t maxBytes;
    size_t fileBytes = 0;          // under mtx
    std::map<const char*, Site> sites; // under mtx; one entry per statement
};

// Marks the current thread as serving a bus caller while it lives (scopes
// nest): the lines of log statements are limited per statement (above).
class CallerScope {
public:
    CallerScope();
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;
    static bool active();
};

// The process-wide log (set by main through SettingsDB::setLogger).
Logger* current();
void setCurrent(Logger* logger);
bool enabled(LogLevelE level);

// Text of a system error number.
std::string sysError(int err);

// One log statement: pieces are collected and written as one line when the
// statement ends. Without a log, nothing is written.
class Line {
public:
    // site: the statement's place in the code (a static text), for the
    // limit of lines made on behalf of bus callers; null: never limited.
    explicit Line(LogLevelE level, const char* site = nullptr) : lvl(level), site(site) {}
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& operator<<(const std::string& s) { buf += s; return *this; }
    Line& operator<<(const char* s) { if (s) buf += s; return *this; }
    Line& operator<<(char c) { buf += c; return *this; }
    Line& operator<<(bool b) { buf += b ? "1" : "0"; return *this; }
    Line& operator<<(double d);
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Line& operator<<(T v) { buf += std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v)); return *this; }

private:
    LogLevelE lvl;
    const char* site;
    std::string buf;
};

// One line for a condition that repeats, such as the failure of a retry
// loop: the line is written when the condition starts or changes, then at
// most once per interval (a minute by default) with the number of times it
// happened since the last written line. Keep one object per condition,
// living as long as the loop (a member, or a local outside the loop):
//
//     Log::RepeatedLine busDown;
//     while (!connect()) {
//         busDown.log(Log::eWarning, "Foo: bus not there...retrying..\n");
//         pause();
//     }
//     busDown.clear(); // over: the count so far is written, the next
//                      // failure is written at once
//
// The count so far is also written when the object ends.
//
// A text or level other than the last one is a change: it is written at once
// (after the count of the previous text, if any). A text ending in a line
// break gets the count before the break: "Foo: failed (repeated 599 times)\n".
// While a thread serves a bus caller (CallerScope), the object's lines, of
// whatever text, are also limited as one log statement's (see Logger).
// Safe for use from several threads.
class RepeatedLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // clock: the time source (tests pass their own); steady_clock by default.
    explicit RepeatedLine(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                          Clock clock = Clock());
    // Writes the count so far (while there is a log).
    ~RepeatedLine();
    RepeatedLine(const RepeatedLine&) = delete;
    RepeatedLine& operator=(const RepeatedLine&) = delete;

    // One occurrence of the condition. True when a line was written.
    bool log(LogLevelE level, const std::string& text);
    // The condition is over.
    void clear();
    // Occurrences since the last written line.
    unsigned long pending() const;

private:
    void flushLocked();
    // This object is the place its lines come from (for the limit of lines
    // made on behalf of bus callers).
    const char* site() const { return reinterpret_cast<const char*>(this); }

    const std::chrono::steady_clock::duration interval;
    const Clock now;
    mutable std::mutex mtx;
    bool active = false;
    LogLevelE level = eInfo;
    std::string text;
    std::chrono::steady_clock::time_point lastWritten{};
    unsigned long count = 0;
};

} // namespace Log

// The pieces are only built when the level is enabled; safe inside an
// unbraced if/else. Each statement names its place in the code.
#define TVX_LOG_STR2(x) #x
#define TVX_LOG_STR(x) TVX_LOG_STR2(x)
#define TVX_LOG(level) \
    for (bool tvxLogOnce_ = ::Log::enabled(level); tvxLogOnce_; tvxLogOnce_ = false) \
    ::Log::Line(level, __FILE__ ":" TVX_LOG_STR(__LINE__))
#define LOG_DEBUG TVX_LOG(::Log::eDebug)
#define LOG_INFO TVX_LOG(::Log::eInfo)
#define LOG_WARNING TVX_LOG(::Log::eWarning)
#define LOG_ERROR TVX_LOG(::Log::eError)
