// The text of a style-sheet file as the toolkit's style engine takes it when
// it reads the file itself: decoded as its text stream decodes (the locale's
// encoding, a byte-order mark obeyed), and the address of each url(...) term
// that the engine takes from the file's folder (a relative one) written out
// whole, which the engine does for a sheet it reads from a file but not for
// one handed to it as text. The terms and their addresses are found as the
// engine finds them (StyleSheetScanner.h: escapes, strings, comments,
// brackets inside the argument), and written so that the engine reads back
// exactly that address, whatever the folder's name holds, and the rest of
// the sheet as before. The programs read the file with the non-blocking
// reader (RegularFile.h) and hand the engine this text. Header-only, Qt
// Core and Gui (also fuzzed on its own, against the engine).
#pragma once

#include "StyleSheetScanner.h"

#include <QByteArray>
#include <QChar>
#include <QFileInfo>
#include <QLatin1String>
#include <QString>
#include <QTextStream>

namespace regularfile {

namespace stylesheettext {

inline bool isQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

inline bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\f');
}

// A character written behind a backslash; a hex digit right after an
// escaped backslash as its six-digit escape (the engine would otherwise
// read that backslash and the digits as one escape before anything else).
inline void appendEscaped(QString* out, QChar c, bool afterBackslash)
{
    if (afterBackslash && isAsciiHexDigit(c))
        *out += QStringLiteral("\\%1").arg(c.unicode(), 6, 16, QLatin1Char('0'));
    else
        *out += QLatin1Char('\\') + c;
}

// text as the inside of a quoted string the engine reads back as exactly
// it: quotes, backslashes and line breaks go behind a backslash. Not for
// text that holds NUL, which no string holds.
inline QString inString(const QString& text)
{
    QString out;
    out.reserve(text.size());
    QChar before;
    for (const QChar c : text) {
        const bool afterBackslash = before == QLatin1Char('\\');
        if (isQuote(c) || c == QLatin1Char('\\') || isLineBreak(c) || (afterBackslash && isAsciiHexDigit(c)))
            appendEscaped(&out, c, afterBackslash);
        else
            out += c;
        before = c;
    }
    return out;
}

// A folder ("/.../") written as names and escapes, which the engine's
// tokens give back as exactly it and which hold no bracket, quote or
// comment: letters, digits, "_", "-" and characters above U+00FF as they
// are, line breaks as blanks of their own, every other character behind a
// backslash. The last "/" is written as it is (a token of its own), or,
// with escapeLast, behind a backslash (part of the name, which then goes
// on into what follows).
inline QString asNames(const QString& folder, bool escapeLast)
{
    QString out;
    QChar before;
    for (int i = 0; i < folder.size(); ++i) {
        const QChar c = folder.at(i);
        const ushort u = c.unicode();
        const bool afterBackslash = before == QLatin1Char('\\');
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                           u == '-' || u >= 256;
        if (i == folder.size() - 1 && !escapeLast)
            out += c;
        else if (isLineBreak(c) || (plain && !(afterBackslash && isAsciiHexDigit(c))))
            out += c;
        else
            appendEscaped(&out, c, afterBackslash);
        before = c;
    }
    return out;
}

// Whether a term's argument closes on its own: its brackets back to none
// open first at its ")". Then the engine steps over the term as it steps
// over url("..."), also where it skips a declaration it cannot read.
inline bool closesAlone(const std::vector<Token>& tokens, const UrlTerm& term)
{
    Brackets open;
    open.step(Tok::Function);
    for (int k = term.function + 1; k < term.close; ++k) {
        open.step(tokens[static_cast<size_t>(k)].type);
        if (open.noneOpen())
            return false;
    }
    return open.parens == 1 && open.braces == 0 && open.brackets == 0;
}

} // namespace stylesheettext

// The sheet with the address of every url(...) term that the engine takes
// from the sheet's folder (relative by QFileInfo, as the engine tells)
// written out whole; folder ends with "/". An argument that closes on its
// own becomes the one quoted string "<folder><address>" (the common case);
// any other keeps its text and tokens, with the folder put in front of the
// address inside it (inside its opening string, or before its first token,
// written as names), so that the engine reads the rest of the sheet as
// before. All but the terms' arguments stays as written.
inline QString absoluteUrls(const QString& text, const QString& folder)
{
    using namespace stylesheettext;
    const Unescaped read = unescape(text);
    const std::vector<Token> tokens = Scanner(read.text).tokens();
    const std::vector<UrlTerm> terms = UrlTermFinder(read.text, tokens).find();
    const auto origin = [&read](int at) { return read.origin[static_cast<size_t>(at)]; };
    QString out;
    int copied = 0;
    const auto put = [&](int from, int to, const QString& with) {
        out += text.midRef(copied, from - copied);
        out += with;
        copied = to;
    };
    for (const UrlTerm& term : terms) {
        const QString address = termAddress(read.text, tokens, term);
        if (!QFileInfo(address).isRelative())
            continue;
        const Token& open = tokens[static_cast<size_t>(term.function)];
        const Token& close = tokens[static_cast<size_t>(term.close)];
        if (closesAlone(tokens, term) && !address.contains(QChar(0))) {
            put(origin(open.start + open.length), origin(close.start),
                QLatin1Char('"') + inString(folder + address) + QLatin1Char('"'));
            continue;
        }
        if (term.argument == term.close) {
            put(origin(close.start), origin(close.start), asNames(folder, false));
            continue;
        }
        const Token& first = tokens[static_cast<size_t>(term.argument)];
        const QChar lead = read.text.at(first.start);
        if (first.type == Tok::String || first.type == Tok::Invalid) {
            // The engine drops the argument's first and last character.
            const int at = origin(first.start + 1);
            put(at, at, inString(folder));
        } else if (lead == QLatin1Char('\\') && isQuote(read.text.at(first.start + 1))) {
            const int at = origin(first.start + 2); // after an escaped quote, the same
            put(at, at, asNames(folder, true));
        } else {
            const int at = origin(first.start);
            put(at, at, asNames(folder, lead == QLatin1Char('*'))); // "/*" would open a comment
        }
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
