#include "core/Log.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace Log {

namespace {
std::atomic<Logger*> gCurrent{nullptr};

void forkPrepare()
{
    if (Logger* l = gCurrent.load())
        l->lockForFork();
}
void forkRelease()
{
    if (Logger* l = gCurrent.load())
        l->unlockAfterFork();
}
} // namespace

const char* levelName(int level)
{
    static const char* const names[] = {"debug", "info", "warning", "error"};
    return (level >= 0 && level < 4) ? names[level] : "?";
}

Logger::Logger(const std::string& path)
{
    int rc = pthread_mutex_init(&mtx, nullptr);
    if (rc != 0) {
        std::cerr << "OutStream mutex init failed! " << std::strerror(rc) << std::endl;
        throw "Log mutex init failed!";
    }
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "Couldn't create/open log file " << path << std::endl;
        pthread_mutex_destroy(&mtx);
        throw "Couldn't create/open log file!";
    }
    static std::once_flag atforkOnce;
    std::call_once(atforkOnce, [] { pthread_atfork(forkPrepare, forkRelease, forkRelease); });
}

Logger::~Logger()
{
    Logger* self = this;
    gCurrent.compare_exchange_strong(self, nullptr);
    out.close();
    pthread_mutex_destroy(&mtx);
}

void Logger::Log(const std::string& text, LogLevelE level)
{
    if (isEnabled(level))
        writeLine(level, text);
}

void Logger::setLogLevel(LogLevelE level) { threshold = level; }
void Logger::resetLogLevel() { threshold = eDebug; }

void Logger::writeLocked(const std::string& text)
{
    out << text;
    out.flush();
    // A failed write must not silence later lines.
    out.clear();
}

void Logger::writeLine(LogLevelE level, const std::string& text)
{
    msgLevel = level;
    std::string line;
    line.reserve(text.size() + 10);
    line += '[';
    line += levelName(level);
    line += ']';
    line += text;
    pthread_mutex_lock(&mtx);
    writeLocked(line);
    pthread_mutex_unlock(&mtx);
}

void Logger::writeRaw(const std::string& text)
{
    pthread_mutex_lock(&mtx);
    writeLocked(text);
    pthread_mutex_unlock(&mtx);
}

void Logger::lockForFork() { pthread_mutex_lock(&mtx); }
void Logger::unlockAfterFork() { pthread_mutex_unlock(&mtx); }

Logger* current() { return gCurrent.load(); }
void setCurrent(Logger* logger) { gCurrent = logger; }

bool enabled(LogLevelE level)
{
    Logger* l = gCurrent.load();
    return l && l->isEnabled(level);
}

std::string sysError(int err)
{
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Line& Line::operator<<(double d)
{
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%f", d);
    buf += tmp;
    return *this;
}

namespace {
std::string withCount(const std::string& text, unsigned long count)
{
    const std::string note = " (repeated " + std::to_string(count) + " times)";
    if (!text.empty() && text.back() == '\n')
        return text.substr(0, text.size() - 1) + note + "\n";
    return text + note;
}
} // namespace

RepeatedLine::RepeatedLine(std::chrono::steady_clock::duration interval, Clock clock)
    : interval(interval), now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

RepeatedLine::~RepeatedLine()
{
    try {
        std::lock_guard<std::mutex> lk(mtx);
        flushLocked();
    } catch (...) {
    }
}

void RepeatedLine::flushLocked()
{
    if (active && count > 0)
        Line(level) << withCount(text, count);
    count = 0;
}

bool RepeatedLine::log(LogLevelE lvl, const std::string& line)
{
    std::lock_guard<std::mutex> lk(mtx);
    const auto t = now();
    if (!active || lvl != level || line != text) {
        flushLocked();
        active = true;
        level = lvl;
        text = line;
        lastWritten = t;
        Line(level) << text;
        return true;
    }
    ++count;
    if (t - lastWritten < interval)
        return false;
    lastWritten = t;
    flushLocked();
    return true;
}

void RepeatedLine::clear()
{
    std::lock_guard<std::mutex> lk(mtx);
    flushLocked();
    active = false;
    text.clear();
}

unsigned long RepeatedLine::pending() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return count;
}

Line::~Line()
{
    try {
        if (Logger* l = gCurrent.load(); l && l->isEnabled(lvl))
            l->writeLine(lvl, buf);
    } catch (...) {
        // A log statement never throws.
    }
}

} // namespace Log
