// The Qt messages of a browser test (header only): recorded from any thread
// and echoed to stderr, so that a case can look for the lines the code
// logged. Install captureMessages with qInstallMessageHandler in main().
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <mutex>

namespace browsertest {

inline std::mutex gLogLock;
inline QStringList gLogLines;

inline void captureMessages(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    {
        std::lock_guard<std::mutex> g(gLogLock);
        gLogLines << msg;
    }
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

inline void clearLog()
{
    std::lock_guard<std::mutex> g(gLogLock);
    gLogLines.clear();
}

inline QStringList loggedLines()
{
    std::lock_guard<std::mutex> g(gLogLock);
    return gLogLines;
}

// A line that holds `text`.
inline bool logged(const QString& text)
{
    const QStringList lines = loggedLines();
    for (const QString& l : lines)
        if (l.contains(text))
            return true;
    return false;
}

// A line that begins with `start` and holds `part`.
inline bool loggedLine(const QString& start, const QString& part)
{
    const QStringList lines = loggedLines();
    for (const QString& l : lines)
        if (l.startsWith(start) && l.contains(part))
            return true;
    return false;
}

} // namespace browsertest
