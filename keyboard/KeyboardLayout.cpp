/*
 * Builds the key table with two helpers: one for normal keys whose text differs by page, one for
 * keys that look alike on all three. BtnNumbers and BtnShift are written out in full because they
 * are special and also change their text by page, which neither helper covers.
 */
#include "KeyboardLayout.h"

namespace {

KeyboardBtnDef key(const char* letters, const char* numbers1, const char* numbers2, const char* name,
                   qint64 row, qint64 column)
{
    // The initialiser is positional and must follow the field order of KeyboardBtnDef, where each
    // span stands right after its row or column.
    return {QString::fromUtf8(letters), QString::fromUtf8(numbers1), QString::fromUtf8(numbers2),
            QString::fromLatin1(name), row, 1, column, 1, false};
}

// A key with the same text on every page.
KeyboardBtnDef same(const char* text, const char* name, qint64 row, qint64 column, bool special,
                    qint64 rowSpan = 1, qint64 columnSpan = 1)
{
    const QString t = QString::fromUtf8(text);
    // The spans move between the coordinates here: BtnEnter passes 1, 9, true, 2, 1 and becomes
    // row 1, row span 2, column 9, column span 1, so it covers rows 1 and 2 of the last column.
    return {t, t, t, QString::fromLatin1(name), row, rowSpan, column, columnSpan, special};
}

} // namespace

// The names Bnt0 to Bnt25 are spelled with "Bnt": the style sheet addresses
// the buttons by them.
const QVector<KeyboardBtnDef> keyboardBtnDefs = {
    key("q", "1", "\u20ac", "Bnt0", 0, 0),
    key("w", "2", "\u00a3", "Bnt1", 0, 1),
    key("e", "3", "$", "Bnt2", 0, 2),
    key("r", "4", "\u00a5", "Bnt3", 0, 3),
    key("t", "5", "\u00b5", "Bnt4", 0, 4),
    key("y", "6", "\u00a7", "Bnt5", 0, 5),
    key("u", "7", "<", "Bnt6", 0, 6),
    key("i", "8", ">", "Bnt7", 0, 7),
    key("o", "9", "[", "Bnt8", 0, 8),
    key("p", "0", "]", "Bnt9", 0, 9),
    key("a", "*", "\u00b0", "Bnt10", 1, 0),
    key("s", "#", "^", "Bnt11", 1, 1),
    key("d", "+", "|", "Bnt12", 1, 2),
    key("f", "-", "_", "Bnt13", 1, 3),
    key("g", "=", "{", "Bnt14", 1, 4),
    key("h", "(", "}", "Bnt15", 1, 5),
    key("j", ")", "!", "Bnt16", 1, 6),
    key("k", "\"", "?", "Bnt17", 1, 7),
    key("l", "~", "`", "Bnt18", 1, 8),
    key("z", "@", "\u00b4", "Bnt19", 2, 1),
    // A button shows "&&" as one ampersand; the key sends one.
    key("x", "&&", "%", "Bnt20", 2, 2),
    key("c", "/", "\u2030", "Bnt21", 2, 3),
    key("v", "\\", "\u2211", "Bnt22", 2, 4),
    key("b", "'", "\u2205", "Bnt23", 2, 5),
    key("n", ":", "\u00b7", "Bnt24", 2, 6),
    key("m", ";", "\u00b1", "Bnt25", 2, 7),
    same("\u21d0", "BtnBackspace", 2, 8, true),
    same(".", "BtnDot", 3, 1, false),
    same(",", "BtnComma", 3, 6, false),
    same("\u25bc", "BtnHide", 3, 0, true),
    same("", "BtnSpace", 3, 2, true, 1, 4),
    {QStringLiteral("?123"), QStringLiteral("ABC"), QStringLiteral("ABC"), QStringLiteral("BtnNumbers"), 3, 1, 7, 1,
     true},
    same("\u21b5", "BtnEnter", 1, 9, true, 2, 1),
    {QString::fromUtf8("\u21e7"), QStringLiteral("1/2"), QStringLiteral("2/2"), QStringLiteral("BtnShift"), 2, 1, 0, 1,
     true},
    same("\u2192", "BtnCursorRight", 3, 9, true),
    same("\u2190", "BtnCursorLeft", 3, 8, true),
};
