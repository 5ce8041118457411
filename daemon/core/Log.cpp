/*
 * Turns log statements into lines of one file of bounded size. A Line collects its text and, when
 * it ends, passes it to the current Logger: through writeLimited if it has a site, is at info or
 * above and its thread serves a bus caller, otherwise through writeLine. Both end in writeLocked,
 * which keeps the bound and needs the mutex held. RepeatedLine sits on top and folds repetitions
 * into counts. The current Logger is a process-wide pointer that owns nothing.
 */
#include "core/Log.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace Log {

namespace {
std::atomic<Logger*> gCurrent{nullptr};

// Runs in the parent before fork(); forkRelease then runs in parent and child. It looks the
// pointer up again, so the current logger must not change in between.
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

Logger::Logger(const std::string& path, Clock clock, size_t maxBytes)
    : path(path), now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxBytes(maxBytes)
{
    int rc = pthread_mutex_init(&mtx, nullptr);
    if (rc != 0) {
        std::cerr << "OutStream mutex init failed! " << std::strerror(rc) << std::endl;
        throw "Log mutex init failed!";
    }
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "Couldn't create/open log file " << path << std::endl;
        // The destructor does not run for an object whose constructor throws, so the mutex is
        // destroyed here.
        pthread_mutex_destroy(&mtx);
        throw "Couldn't create/open log file!";
    }
    static std::once_flag atforkOnce;
    // Registered once per process, as fork handlers cannot be taken back. They go through gCurrent
    // and so serve later loggers too.
    std::call_once(atforkOnce, [] { pthread_atfork(forkPrepare, forkRelease, forkRelease); });
}

namespace {
std::string leftOutNote(unsigned long count)
{
    return "... " + std::to_string(count) + (count == 1 ? " similar line left out" : " similar lines left out");
}
} // namespace

Logger::~Logger()
{
    Logger* self = this;
    // Clears the pointer only if it still names this logger; one set since then stays. A failed
    // exchange overwrites its first argument, hence the copy of this.
    gCurrent.compare_exchange_strong(self, nullptr);
    // The counts no later line of their statement has written.
    try {
        pthread_mutex_lock(&mtx);
        for (const auto& entry : sites) {
            const Site& s = entry.second;
            // Five lines left out at level info give "[info]... 5 similar lines left out (like:
            // ...)", with the sample of the last line written.
            if (s.leftOut > 0)
                writeLocked(std::string("[") + levelName(s.level) + "]" + leftOutNote(s.leftOut) + " (like: " +
                            s.sample + ")\n");
        }
        pthread_mutex_unlock(&mtx);
    } catch (...) {
        pthread_mutex_unlock(&mtx);
    }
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

void Logger::startOverLocked()
{
    // As at start-up: the file is emptied. A file that cannot be opened
    // again takes no more lines (nothing else is done about it).
    out.close();
    out.clear();
    out.open(path, std::ios::out | std::ios::trunc);
    fileBytes = 0;
    const std::string note = "[warning]Log: the file reached its bound of " + std::to_string(maxBytes) +
                             " bytes and was started over\n";
    out << note;
    // The note counts towards the bound as well, so the new file does not start at zero.
    fileBytes += note.size();
}

void Logger::writeLocked(const std::string& text)
{
    // With a bound of 1000 and 950 bytes written, a text of 80 starts the file over; at 920 it
    // fits exactly and is appended.
    if (fileBytes + text.size() > maxBytes)
        startOverLocked();
    // A text longer than the whole bound keeps its start.
    const size_t room = maxBytes > fileBytes ? maxBytes - fileBytes : 0;
    // room is 0 when the note alone has used up a small bound; a plain subtraction would wrap
    // around there.
    if (text.size() <= room) {
        out << text;
        fileBytes += text.size();
    } else {
        out.write(text.data(), static_cast<std::streamsize>(room));
        fileBytes += room;
    }
    out.flush();
    // A failed write must not silence later lines.
    out.clear();
}

bool Logger::writeLimited(LogLevelE level, const char* site, const std::string& text)
{
    msgLevel = level;
    const auto t = now();
    std::string line;
    pthread_mutex_lock(&mtx);
    try {
        // A bounded table: the statements of the code and the repeated
        // lines alive; beyond it (objects that came and went) one entry
        // for all.
        if (sites.size() >= scmMaxSites && sites.find(site) == sites.end()) {
            for (auto it = sites.begin(); it != sites.end();) {
                if (it->second.leftOut == 0 && t - it->second.since >= scmSiteInterval)
                    it = sites.erase(it);
                else
                    ++it;
            }
            if (sites.size() >= scmMaxSites)
                site = nullptr;
        }
        // The key is the pointer, not the characters behind it, which lets RepeatedLine pass its
        // own address. A new entry starts with written at 0.
        Site& s = sites[site];
        // The interval starts with its first line, not at fixed times. With 15 lines in a minute,
        // 10 are written and 5 counted; leftOut outlives the reset, so the first line after the
        // minute reports the 5.
        if (s.written == 0 || t - s.since >= scmSiteInterval) {
            s.since = t;
            s.written = 0;
        }
        if (s.written >= scmSiteLines) {
            ++s.leftOut;
            pthread_mutex_unlock(&mtx);
            return false;
        }
        ++s.written;
        s.level = level;
        // Keeps the first line of the text, at most 120 characters; without a line break, find
        // returns npos and the whole text is considered.
        s.sample = text.substr(0, text.find('\n')).substr(0, 120);
        if (s.leftOut > 0) {
            line += std::string("[") + levelName(level) + "]" + leftOutNote(s.leftOut) + "\n";
            s.leftOut = 0;
        }
        line += std::string("[") + levelName(level) + "]" + text;
        // The count and the line go out in one call, so that starting the file over cannot
        // separate them.
        writeLocked(line);
    } catch (...) {
        // The pthread mutex has no guard object, so each way out unlocks it itself.
        pthread_mutex_unlock(&mtx);
        throw;
    }
    pthread_mutex_unlock(&mtx);
    return true;
}

void Logger::writeLine(LogLevelE level, const std::string& text)
{
    msgLevel = level;
    std::string line;
    // The longest prefix, "[warning]", has 9 characters, so 10 extra are enough to avoid a second
    // allocation.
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

namespace {
// A depth instead of a flag, so that the end of an inner scope leaves the outer one in force.
thread_local int tCallerDepth = 0;
} // namespace

CallerScope::CallerScope() { ++tCallerDepth; }
CallerScope::~CallerScope() { --tCallerDepth; }
bool CallerScope::active() { return tCallerDepth > 0; }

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
    // Six decimals: 0.5 becomes "0.500000". Very large values are cut at 63 characters.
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

// Needs mtx held. The temporary Line writes at the end of its statement, taking the logger's mutex
// inside this one; the logger does not take them in the reverse order.
void RepeatedLine::flushLocked()
{
    if (active && count > 0)
        Line(level, site()) << withCount(text, count);
    count = 0;
}

bool RepeatedLine::log(LogLevelE lvl, const std::string& line)
{
    std::lock_guard<std::mutex> lk(mtx);
    const auto t = now();
    if (!active || lvl != level || line != text) {
        // Must come before level and text are replaced, as the count belongs to the old ones.
        flushLocked();
        active = true;
        level = lvl;
        text = line;
        lastWritten = t;
        Line(level, site()) << text;
        return true;
    }
    // With the default minute and one failure per second, the first is written at once, those at 1
    // to 59 s are counted, and the one at 60 s writes "(repeated 60 times)".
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
    // Makes the next log() write at once, even for the same text.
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
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
        if (Logger* l = gCurrent.load(); l && l->isEnabled(lvl)) {
            if (site && lvl >= eInfo && CallerScope::active())
                l->writeLimited(lvl, site, buf);
            else
                l->writeLine(lvl, buf);
        }
    } catch (...) {
        // A log statement never throws.
    }
}

} // namespace Log
