// The daemon's log: one text file, lines of the form "[level]text".
#pragma once

#include <pthread.h>

#include <atomic>
#include <fstream>
#include <string>
#include <type_traits>

namespace Log {

enum LogLevelE { eDebug = 0, eInfo = 1, eWarning = 2, eError = 3 };

// "debug", "info", "warning", "error"; "?" for anything else.
const char* levelName(int level);

class Logger {
public:
    // Opens (truncates) the log file. Throws a C string on failure.
    explicit Logger(const std::string& path);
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

    // Held across fork() so a child never inherits a locked log.
    void lockForFork();
    void unlockAfterFork();

private:
    void writeLocked(const std::string& text);

    pthread_mutex_t mtx;
    std::ofstream out;
    std::atomic<int> threshold{eInfo};
    std::atomic<int> msgLevel{eInfo};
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
    explicit Line(LogLevelE level) : lvl(level) {}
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
    std::string buf;
};

} // namespace Log

// The pieces are only built when the level is enabled; safe inside an
// unbraced if/else.
#define TVX_LOG(level) \
    for (bool tvxLogOnce_ = ::Log::enabled(level); tvxLogOnce_; tvxLogOnce_ = false) ::Log::Line(level)
#define LOG_DEBUG TVX_LOG(::Log::eDebug)
#define LOG_INFO TVX_LOG(::Log::eInfo)
#define LOG_WARNING TVX_LOG(::Log::eWarning)
#define LOG_ERROR TVX_LOG(::Log::eError)
