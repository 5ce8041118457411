// How the toolkit's style engine (Qt 5.15) reads the text of a style sheet,
// as far as the addresses of a sheet read from a file depend on it: its
// escape step (each backslash with hex digits replaced by that character
// before anything else, also inside strings and comments), its tokens (the
// longest match of the engine's token rules; a character that starts no
// token ends the sheet there), and the walk of its parser, which finds the
// url(...) terms of declarations: the only places where the engine takes a
// relative address from the folder of a sheet it read from a file. Not
// address terms: url(...) in selectors (a pseudo-class function), inside
// another function's arguments, in @import, and any name but "url" itself
// (URL(...) is another function). The addresses written back
// (StyleSheetText.h) are checked against the engine itself (the style-sheet
// tests and fuzz harness). Header-only, Qt Core and Gui (colour names).
#pragma once

#include <QChar>
#include <QColor>
#include <QLatin1String>
#include <QString>
#include <QStringRef>

#include <algorithm>
#include <utility>
#include <vector>

namespace regularfile {

namespace stylesheettext {

// The text after the escape step, and for each of its characters (and its
// end) where it began in the text as written.
struct Unescaped {
    QString text;
    std::vector<int> origin;
};

inline bool isAsciiHexDigit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// A backslash and one to six hex digits (a seventh is left) become the
// character of that code when it fits 16 bits; the blank after them stays.
// Anything else is left, the backslash too.
inline Unescaped unescape(const QString& in)
{
    Unescaped out;
    const int n = in.size();
    out.text.reserve(n);
    out.origin.reserve(static_cast<size_t>(n) + 1);
    int i = 0;
    while (i < n) {
        if (in.at(i) == QLatin1Char('\\')) {
            int digits = 0;
            while (i + 1 + digits < n && digits < 6 && isAsciiHexDigit(in.at(i + 1 + digits)))
                ++digits;
            if (digits > 0) {
                bool ok = false;
                const ushort code = in.midRef(i + 1, digits).toUShort(&ok, 16);
                if (ok) {
                    out.text += QChar(code);
                    out.origin.push_back(i);
                    i += 1 + digits;
                    continue;
                }
            }
        }
        out.text += in.at(i);
        out.origin.push_back(i);
        ++i;
    }
    out.origin.push_back(n);
    return out;
}

enum class Tok : unsigned char {
    None,
    S, // blanks, or a comment
    Cdo,
    Cdc,
    Includes,
    DashMatch,
    BeginsWith,
    EndsWith,
    Contains,
    LBrace, // these five take the blanks in front of them
    Plus,
    Greater,
    Comma,
    Tilde,
    String,
    Invalid, // a string not closed on its line
    Ident,
    Hash,
    AtKeyword,
    Exclamation,
    Length,
    Percentage,
    Number,
    Function, // a name and "("
    Colon,
    Semicolon,
    RBrace,
    Slash,
    Minus,
    Dot,
    Star,
    LBracket,
    RBracket,
    Equal,
    LParen,
    RParen,
    Or,
};

struct Token {
    Tok type;
    int start;
    int length;
};

// The engine's tokens of an unescaped text.
class Scanner {
public:
    explicit Scanner(const QString& text) : t_(text), n_(text.size()) {}

    std::vector<Token> tokens() const
    {
        std::vector<Token> all;
        int p = 0;
        while (p < n_) {
            const Token k = tokenAt(p);
            if (k.type == Tok::None)
                break; // no token starts here: the engine reads no further
            all.push_back(k);
            p += k.length;
        }
        return all;
    }

private:
    const QString& t_;
    const int n_;

    ushort at(int p) const { return p < n_ ? t_.at(p).unicode() : 0; }

    static bool isSpace(ushort c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
    static bool isDigit(ushort c) { return c >= '0' && c <= '9'; }
    // Letters are ASCII or above U+00FF; U+0080 to U+00FF start no name.
    static bool isLetter(ushort c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 256; }
    // What may follow a backslash in an escape.
    static bool escapes(ushort c)
    {
        return c != 0 && c != '\n' && c != '\r' && c != '\f' && !isDigit(c) && !(c >= 'a' && c <= 'f');
    }

    int escapeAt(int p) const { return at(p) == '\\' && escapes(at(p + 1)) ? 2 : 0; }
    int nameStartAt(int p) const
    {
        const ushort c = at(p);
        return c == '_' || isLetter(c) ? 1 : escapeAt(p);
    }
    int nameCharAt(int p) const
    {
        const ushort c = at(p);
        return c == '_' || c == '-' || isDigit(c) || isLetter(c) ? 1 : escapeAt(p);
    }
    // End of the identifier at p, or -1.
    int identEnd(int p) const
    {
        if (at(p) == '-')
            ++p;
        int k = nameStartAt(p);
        if (k == 0)
            return -1;
        p += k;
        while ((k = nameCharAt(p)) != 0)
            p += k;
        return p;
    }
    int numberEnd(int p) const
    {
        const int from = p;
        while (isDigit(at(p)))
            ++p;
        if (at(p) == '.' && isDigit(at(p + 1))) {
            ++p;
            while (isDigit(at(p)))
                ++p;
        }
        return p == from ? -1 : p;
    }

    static Token make(Tok type, int from, int to) { return Token{type, from, to - from}; }

    Token identOrFunction(int p, int end) const
    {
        return at(end) == '(' ? make(Tok::Function, p, end + 1) : make(Tok::Ident, p, end);
    }

    Token number(int p) const
    {
        const int end = numberEnd(p);
        if (at(end) == '%')
            return make(Tok::Percentage, p, end + 1);
        const int unit = identEnd(end);
        return unit >= 0 ? make(Tok::Length, p, unit) : make(Tok::Number, p, end);
    }

    // A string closed by its quote, or as far as it goes on its line: a
    // backslash takes a line break or an escape with it, and any other
    // backslash ends what the string holds.
    Token string(int p) const
    {
        const ushort quote = at(p);
        int q = p + 1;
        for (;;) {
            const ushort c = at(q);
            if (c == quote)
                return make(Tok::String, p, q + 1);
            if (c == '\\') {
                const ushort next = at(q + 1);
                if (next == '\r') {
                    q += at(q + 2) == '\n' ? 3 : 2;
                    continue;
                }
                if (next == '\n' || next == '\f' || escapes(next)) {
                    q += 2;
                    continue;
                }
                break;
            }
            if (c == 0 || c == '\n' || c == '\r' || c == '\f')
                break;
            ++q;
        }
        return make(Tok::Invalid, p, q);
    }

    // A comment runs to its "*/", or else to the text's last character
    // (which is left to the next token).
    Token comment(int p) const
    {
        int q = p + 2;
        while (q < n_ - 1) {
            if (at(q) == '*' && at(q + 1) == '/') {
                q += 2;
                break;
            }
            ++q;
        }
        return make(Tok::S, p, q);
    }

    Token tokenAt(int p) const
    {
        const ushort c = at(p);
        if (isSpace(c)) {
            int q = p;
            while (isSpace(at(q)))
                ++q;
            switch (at(q)) {
            case '{': return make(Tok::LBrace, p, q + 1);
            case '+': return make(Tok::Plus, p, q + 1);
            case '>': return make(Tok::Greater, p, q + 1);
            case ',': return make(Tok::Comma, p, q + 1);
            case '~': return make(Tok::Tilde, p, q + 1);
            default: return make(Tok::S, p, q);
            }
        }
        if (isDigit(c))
            return number(p);
        if (c == '_' || isLetter(c) || c == '\\') {
            const int end = identEnd(p);
            return end < 0 ? Token{Tok::None, p, 0} : identOrFunction(p, end);
        }
        const Token none{Tok::None, p, 0};
        const ushort next = at(p + 1);
        switch (c) {
        case '!': return make(Tok::Exclamation, p, p + 1);
        case '"':
        case '\'': return string(p);
        case '#': {
            int q = p + 1;
            int k;
            while ((k = nameCharAt(q)) != 0)
                q += k;
            return q == p + 1 ? none : make(Tok::Hash, p, q);
        }
        case '$': return next == '=' ? make(Tok::EndsWith, p, p + 2) : none;
        case '(': return make(Tok::LParen, p, p + 1);
        case ')': return make(Tok::RParen, p, p + 1);
        case '*': return next == '=' ? make(Tok::Contains, p, p + 2) : make(Tok::Star, p, p + 1);
        case '+': return make(Tok::Plus, p, p + 1);
        case ',': return make(Tok::Comma, p, p + 1);
        case '-': {
            if (next == '-')
                return at(p + 2) == '>' ? make(Tok::Cdc, p, p + 3) : make(Tok::Minus, p, p + 1);
            const int end = identEnd(p);
            return end < 0 ? make(Tok::Minus, p, p + 1) : identOrFunction(p, end);
        }
        case '.': return isDigit(next) ? number(p) : make(Tok::Dot, p, p + 1);
        case '/': return next == '*' ? comment(p) : make(Tok::Slash, p, p + 1);
        case ':': return make(Tok::Colon, p, p + 1);
        case ';': return make(Tok::Semicolon, p, p + 1);
        case '<':
            return next == '!' && at(p + 2) == '-' && at(p + 3) == '-' ? make(Tok::Cdo, p, p + 4) : none;
        case '=': return make(Tok::Equal, p, p + 1);
        case '>': return make(Tok::Greater, p, p + 1);
        case '@': {
            const int end = identEnd(p + 1);
            return end < 0 ? none : make(Tok::AtKeyword, p, end);
        }
        case '[': return make(Tok::LBracket, p, p + 1);
        case ']': return make(Tok::RBracket, p, p + 1);
        case '^': return next == '=' ? make(Tok::BeginsWith, p, p + 2) : none;
        case '{': return make(Tok::LBrace, p, p + 1);
        case '|': return next == '=' ? make(Tok::DashMatch, p, p + 2) : make(Tok::Or, p, p + 1);
        case '}': return make(Tok::RBrace, p, p + 1);
        case '~': return next == '=' ? make(Tok::Includes, p, p + 2) : make(Tok::Tilde, p, p + 1);
        default: return none;
        }
    }
};

// A token's text as the parser takes it: each backslash drops out and keeps
// the character after it (a last one stays).
inline QString lexem(const QString& text, const Token& k)
{
    QString out;
    out.reserve(k.length);
    for (int j = 0; j < k.length; ++j) {
        if (text.at(k.start + j) == QLatin1Char('\\') && j < k.length - 1)
            ++j;
        out += text.at(k.start + j);
    }
    return out;
}

// The brackets open along tokens, as the parser counts them: a function's
// name opens a parenthesis as "(" does.
struct Brackets {
    int parens = 0;
    int braces = 0;
    int brackets = 0;

    void step(Tok k)
    {
        switch (k) {
        case Tok::LBrace: ++braces; break;
        case Tok::RBrace: --braces; break;
        case Tok::LBracket: ++brackets; break;
        case Tok::RBracket: --brackets; break;
        case Tok::Function:
        case Tok::LParen: ++parens; break;
        case Tok::RParen: --parens; break;
        default: break;
        }
    }
    bool noneOpen() const { return parens <= 0 && braces <= 0 && brackets <= 0; }
    bool overClosed() const { return parens < 0 || braces < 0 || brackets < 0; }
};

// A url(...) term: the indices of its "url(" token, of the first token of
// its argument (after the blanks) and of its closing ")".
struct UrlTerm {
    int function;
    int argument;
    int close;
};

// The parser's walk over the tokens, step for step as the engine's: where
// it fails, it fails here too, and what it skips is skipped here. It keeps
// the url(...) terms it meets; a term in a declaration the engine drops in
// the end is harmless to rewrite (it is read nowhere).
class UrlTermFinder {
public:
    UrlTermFinder(const QString& text, const std::vector<Token>& tokens)
        : t_(text), s_(tokens), n_(static_cast<int>(tokens.size()))
    {
    }

    std::vector<UrlTerm> find()
    {
        sheet();
        std::sort(found_.begin(), found_.end(),
                  [](const UrlTerm& a, const UrlTerm& b) { return a.function < b.function; });
        found_.erase(std::unique(found_.begin(), found_.end(),
                                 [](const UrlTerm& a, const UrlTerm& b) { return a.function == b.function; }),
                     found_.end());
        return found_;
    }

private:
    const QString& t_;
    const std::vector<Token>& s_;
    const int n_;
    int i_ = 0;
    std::vector<UrlTerm> found_;

    bool hasNext() const { return i_ < n_; }
    Tok next() { return s_[static_cast<size_t>(i_++)].type; }
    // The next token, taken whether it is the one asked for or not.
    bool next(Tok k) { return hasNext() && next() == k; }
    bool test(Tok k)
    {
        if (i_ < n_ && s_[static_cast<size_t>(i_)].type == k) {
            ++i_;
            return true;
        }
        return false;
    }
    Tok lookup() const { return i_ >= 1 && i_ - 1 < n_ ? s_[static_cast<size_t>(i_ - 1)].type : Tok::None; }
    QString lexem() const { return stylesheettext::lexem(t_, s_[static_cast<size_t>(i_ - 1)]); }
    void skipSpace()
    {
        while (test(Tok::S)) {
        }
    }
    void skipSpaceAndMarkers()
    {
        while (test(Tok::S) || test(Tok::Cdo) || test(Tok::Cdc)) {
        }
    }
    bool testAndEndsWith(Tok k, const char* tail)
    {
        if (!test(k))
            return false;
        if (!lexem().endsWith(QLatin1String(tail), Qt::CaseInsensitive)) {
            --i_;
            return false;
        }
        return true;
    }
    bool testSimpleSelector()
    {
        return test(Tok::Ident) || test(Tok::Star) || test(Tok::Hash) || test(Tok::Dot) || test(Tok::LBracket) ||
               test(Tok::Colon);
    }
    bool testTerm()
    {
        return test(Tok::Plus) || test(Tok::Minus) || test(Tok::Number) || test(Tok::Percentage) ||
               test(Tok::Length) || test(Tok::String) || test(Tok::Ident) || test(Tok::Hash) || test(Tok::Function);
    }

    // Forward to target (or target2) outside any bracket opened on the way,
    // counting one opened by the token just before.
    bool until(Tok target, Tok target2 = Tok::None)
    {
        Brackets open;
        const Tok before = i_ > 0 ? s_[static_cast<size_t>(i_ - 1)].type : Tok::None;
        if (before == Tok::LBrace || before == Tok::LBracket || before == Tok::Function || before == Tok::LParen)
            open.step(before);
        while (i_ < n_) {
            const Tok k = next();
            open.step(k);
            if ((k == target || (target2 != Tok::None && k == target2)) && open.noneOpen())
                return true;
            if (open.overClosed()) {
                --i_;
                break;
            }
        }
        return false;
    }

    // A block's "}" and the blanks after it.
    bool blockEnd()
    {
        if (!next(Tok::RBrace))
            return false;
        skipSpace();
        return true;
    }

    void sheet()
    {
        if (testAndEndsWith(Tok::AtKeyword, "charset")) {
            skipSpaceAndMarkers();
            if (!next(Tok::String) || !next(Tok::Semicolon))
                return;
        }
        skipSpaceAndMarkers();
        while (testAndEndsWith(Tok::AtKeyword, "import")) {
            if (!import())
                return;
            skipSpaceAndMarkers();
        }
        do {
            if (testAndEndsWith(Tok::AtKeyword, "media")) {
                if (!media())
                    return;
            } else if (testAndEndsWith(Tok::AtKeyword, "page")) {
                if (!page())
                    return;
            } else if (testSimpleSelector()) {
                if (!ruleset())
                    return;
            } else if (test(Tok::AtKeyword)) {
                if (!until(Tok::RBrace))
                    return;
            } else if (hasNext()) {
                return;
            }
            skipSpaceAndMarkers();
        } while (hasNext());
    }

    bool import()
    {
        skipSpace();
        if (!test(Tok::String)) {
            // url(...) here, any case, is the import's own address.
            const int rewind = i_;
            if (!test(Tok::Function))
                return false;
            const QString name = lexem();
            if (function() < 0 || name.compare(QLatin1String("url("), Qt::CaseInsensitive) != 0) {
                i_ = rewind;
                return false;
            }
        }
        skipSpace();
        if (test(Tok::Ident)) {
            skipSpace();
            while (test(Tok::Comma)) {
                skipSpace();
                if (!test(Tok::Ident))
                    return false;
                skipSpace();
            }
        }
        if (!next(Tok::Semicolon))
            return false;
        skipSpace();
        return true;
    }

    bool media()
    {
        do {
            skipSpace();
            if (!test(Tok::Ident))
                return false;
            skipSpace();
        } while (test(Tok::Comma));
        if (!next(Tok::LBrace))
            return false;
        skipSpace();
        while (testSimpleSelector())
            if (!ruleset())
                return false;
        return blockEnd();
    }

    bool page()
    {
        skipSpace();
        if (test(Tok::Colon) && !next(Tok::Ident))
            return false;
        skipSpace();
        if (!next(Tok::LBrace))
            return false;
        do {
            skipSpace();
            if (!declaration())
                return false;
        } while (test(Tok::Semicolon));
        return blockEnd();
    }

    // Entered with the selector's first token taken.
    bool ruleset()
    {
        if (!selector())
            return false;
        while (test(Tok::Comma)) {
            skipSpace();
            if (!testSimpleSelector() || !selector())
                return false;
        }
        skipSpace();
        if (!next(Tok::LBrace))
            return false;
        const int declarationStart = i_;
        do {
            skipSpace();
            const int rewind = i_;
            if (!declaration()) {
                // The engine drops the declaration: on to its ";" if that
                // comes before the block's end, else past the block.
                i_ = rewind;
                const bool semicolon = until(Tok::Semicolon);
                const int semicolonAt = i_;
                i_ = declarationStart;
                const bool end = until(Tok::RBrace);
                if (semicolon && semicolonAt < i_) {
                    i_ = semicolonAt - 1;
                } else {
                    skipSpace();
                    return end;
                }
            }
        } while (test(Tok::Semicolon));
        return blockEnd();
    }

    bool selector()
    {
        if (!simpleSelector())
            return false;
        while (test(Tok::Plus) || test(Tok::Greater) || test(Tok::Tilde) || test(Tok::S)) {
            if (lookup() == Tok::S)
                skipSpace();
            else
                --i_;
            if (!test(Tok::Plus) && !test(Tok::Greater))
                (void)test(Tok::Tilde);
            skipSpace();
            if (!testSimpleSelector())
                break;
            if (!simpleSelector())
                return false;
        }
        return true;
    }

    bool simpleSelector()
    {
        int least = 0;
        if (lookup() != Tok::Ident && lookup() != Tok::Star) {
            --i_;
            least = 1;
        }
        int count = 0;
        for (;;) {
            if (test(Tok::Hash)) {
            } else if (test(Tok::Dot)) {
                if (!next(Tok::Ident))
                    return false;
            } else if (test(Tok::LBracket)) {
                if (!attribute())
                    return false;
            } else if (test(Tok::Colon)) {
                if (!pseudo())
                    return false;
            } else {
                break;
            }
            ++count;
        }
        return count >= least;
    }

    bool attribute()
    {
        skipSpace();
        if (!next(Tok::Ident))
            return false;
        skipSpace();
        if (!test(Tok::Equal) && !test(Tok::Includes) && !test(Tok::DashMatch) && !test(Tok::BeginsWith) &&
            !test(Tok::EndsWith) && !test(Tok::Contains))
            return next(Tok::RBracket);
        skipSpace();
        if (!test(Tok::Ident) && !test(Tok::String))
            return false;
        skipSpace();
        return next(Tok::RBracket);
    }

    // A pseudo-class, also a function of one name: url(name) here is no
    // address.
    bool pseudo()
    {
        (void)test(Tok::Colon);
        (void)test(Tok::Exclamation);
        if (test(Tok::Ident))
            return true;
        if (!next(Tok::Function))
            return false;
        skipSpace();
        if (!test(Tok::Ident))
            return false;
        skipSpace();
        return next(Tok::RParen);
    }

    bool declaration()
    {
        if (!test(Tok::Ident))
            return true; // none here: not an error
        skipSpace();
        if (!next(Tok::Colon))
            return false;
        skipSpace();
        if (!testTerm() || !expression())
            return false;
        // "!important"
        const int rewind = i_;
        if (test(Tok::Exclamation)) {
            skipSpace();
            if (test(Tok::Ident) && lexem().compare(QLatin1String("important"), Qt::CaseInsensitive) == 0)
                skipSpace();
            else
                i_ = rewind;
        }
        return true;
    }

    bool expression()
    {
        if (!term())
            return false;
        for (;;) {
            if (hasNext()) {
                const Tok k = next();
                if (k == Tok::Slash || k == Tok::Comma)
                    skipSpace();
                else
                    --i_;
            }
            if (!testTerm())
                return true;
            if (!term())
                return false;
        }
    }

    // Entered with the term's first token taken.
    bool term()
    {
        bool sign = false;
        if (lookup() == Tok::Plus || lookup() == Tok::Minus) {
            sign = true;
            if (!hasNext())
                return false;
            next();
        }
        switch (lookup()) {
        case Tok::Number:
        case Tok::Percentage:
        case Tok::Length: break;
        case Tok::String:
        case Tok::Ident:
            if (sign)
                return false;
            break;
        default: {
            if (sign)
                return false;
            --i_;
            if (test(Tok::Hash)) {
                if (!QColor::isValidColor(lexem()))
                    return false;
                skipSpace();
            } else if (test(Tok::Function)) {
                const int at = i_ - 1;
                // Only this name, as the engine compares it (case and all).
                const bool url = lexem() == QLatin1String("url(");
                int argument = 0;
                const int close = function(&argument);
                if (close < 0)
                    return false;
                if (url)
                    found_.push_back(UrlTerm{at, argument, close});
            } else {
                return false;
            }
            return true;
        }
        }
        skipSpace();
        return true;
    }

    // Entered after a function's name: its arguments to the ")" that closes
    // it. The index of that ")", or -1; argument: the first token after the
    // blanks.
    int function(int* argument = nullptr)
    {
        int start = i_;
        skipSpace();
        std::swap(start, i_);
        if (!until(Tok::RParen))
            return -1;
        const int close = i_ - 1;
        if (argument)
            *argument = start;
        skipSpace();
        return close;
    }
};

// The address a url(...) term names, as the engine takes it: its tokens'
// text from the first one after the blanks (a comment is text here), less
// the first and last character when it begins with a quote.
inline QString termAddress(const QString& text, const std::vector<Token>& tokens, const UrlTerm& term)
{
    QString address;
    for (int k = term.argument; k < term.close; ++k)
        address += lexem(text, tokens[static_cast<size_t>(k)]);
    if (address.startsWith(QLatin1Char('"')) || address.startsWith(QLatin1Char('\''))) {
        address.remove(0, 1);
        address.chop(1);
    }
    return address;
}

} // namespace stylesheettext

} // namespace regularfile
