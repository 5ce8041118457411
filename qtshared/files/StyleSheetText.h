// The text of a style-sheet file as the toolkit's style engine takes it when
// it reads the file itself: decoded as its text stream decodes (the locale's
// encoding, a byte-order mark obeyed), and each relative url(...) made
// absolute against the file's folder, which the engine does for a sheet it
// reads from a file but not for one handed to it as text. The programs read
// the file with the non-blocking reader (RegularFile.h) and hand the engine
// this text. Header-only, Qt Core alone (also fuzzed on its own).
#pragma once

#include <QByteArray>
#include <QChar>
#include <QFileInfo>
#include <QLatin1String>
#include <QString>
#include <QStringRef>
#include <QTextStream>

namespace regularfile {

namespace stylesheettext {

inline bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

// A character that continues a name: "myurl(" is another function.
inline bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('\\') ||
           c.unicode() >= 0x80;
}

// Characters after which the engine's reading of an argument is no longer
// its plain text (escapes, nested brackets, comments, line breaks).
inline bool breaksPlainText(QChar c)
{
    return isSpace(c) || c == QLatin1Char('\\') || c == QLatin1Char('(') || c == QLatin1Char(')') ||
           c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('[') || c == QLatin1Char(']');
}

// The address of a url(...) argument as the engine reads it, for the
// arguments whose reading is their plain text: one string in quotes, or a
// run of characters without blanks, quotes or brackets. False for anything
// else, which is left as it is written.
inline bool plainArgument(const QStringRef& raw, QString* address)
{
    if (raw.isEmpty() || raw.contains(QLatin1String("/*")))
        return false;
    const QChar first = raw.at(0);
    if (first == QLatin1Char('"') || first == QLatin1Char('\'')) {
        if (raw.size() < 2 || raw.at(raw.size() - 1) != first)
            return false;
        const QStringRef inner = raw.mid(1, raw.size() - 2);
        for (const QChar c : inner)
            if (c == first || c == QLatin1Char('\\') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
                c == QLatin1Char('\f'))
                return false;
        *address = inner.toString();
        return !address->isEmpty();
    }
    for (const QChar c : raw)
        if (breaksPlainText(c) || c == QLatin1Char('"') || c == QLatin1Char('\''))
            return false;
    *address = raw.toString();
    return true;
}

// Whether text can stand between double quotes as it is.
inline bool quotable(const QString& text)
{
    for (const QChar c : text)
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
            c == QLatin1Char('\f'))
            return false;
    return true;
}

} // namespace stylesheettext

// The sheet with every url(...) whose address is relative (by QFileInfo, as
// the engine tells) written as url("<folder><address>"); folder ends with
// "/". Comments and strings are passed over; arguments the engine would not
// read as their plain text, and folders that cannot stand in quotes, are
// left as written.
inline QString absoluteUrls(const QString& text, const QString& folder)
{
    using namespace stylesheettext;
    if (!quotable(folder))
        return text;
    QString out;
    int copied = 0;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('/') && i + 1 < n && text.at(i + 1) == QLatin1Char('*')) {
            const int end = text.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            ++i;
            while (i < n && text.at(i) != c && text.at(i) != QLatin1Char('\n')) {
                if (text.at(i) == QLatin1Char('\\'))
                    ++i;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == QLatin1Char('u') && text.midRef(i, 4) == QLatin1String("url(") &&
            (i == 0 || !isNameChar(text.at(i - 1)))) {
            const int argStart = i + 4;
            int from = argStart;
            while (from < n && isSpace(text.at(from)))
                ++from;
            const int close = text.indexOf(QLatin1Char(')'), from);
            if (close < 0)
                break;
            QString address;
            if (plainArgument(text.midRef(from, close - from), &address) && QFileInfo(address).isRelative()) {
                out += text.midRef(copied, argStart - copied);
                out += QLatin1Char('"') + folder + address + QLatin1Char('"');
                copied = close;
            }
            i = close + 1;
            continue;
        }
        ++i;
    }
    if (copied == 0)
        return text;
    out += text.midRef(copied);
    return out;
}

// The text the engine is given for a style-sheet file's bytes read from
// path (relative to the working folder, as the engine takes it).
inline QString styleSheetText(const QByteArray& bytes, const QString& path)
{
    QTextStream in(bytes, QIODevice::ReadOnly);
    QString text = absoluteUrls(in.readAll(), QFileInfo(path).absolutePath() + QLatin1Char('/'));
    // A sheet that begins so is taken by the engine as the name of a file to
    // read; a line break in front is a blank to the sheet itself.
    if (text.startsWith(QLatin1String("file:///")))
        text.prepend(QLatin1Char('\n'));
    return text;
}

} // namespace regularfile
