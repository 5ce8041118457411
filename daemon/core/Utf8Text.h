// Texts from outside (files, the real-time runtime) made into text the bus
// takes before they go on it. Header only, so that the link daemon uses the
// same rule as the system daemon.
//
// The bus library refuses (EINVAL on append, and on reading a message) a
// string that is not valid UTF-8, and also the valid sequences of the
// noncharacters U+FDD0-U+FDEF and U+nFFFE/U+nFFFF of every plane; a zero
// byte ends the C string the bus is given, so it is left as it is.
#pragma once

#include <cstddef>
#include <string>

namespace utf8text {

// Whether the bus takes the code point (a scalar value, surrogates are
// refused by seqLen already): every one but the noncharacters.
inline bool busTakes(char32_t cp)
{
    return !(cp >= 0xFDD0 && cp <= 0xFDEF) && (cp & 0xFFFE) != 0xFFFE;
}

// Length of the valid UTF-8 sequence at s[i] whose character the bus takes,
// or 0 when there is none.
inline size_t seqLen(const std::string& s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return busTakes(cp) ? n : 0;
}

} // namespace utf8text

// The text as the bus takes it: each byte that is not part of a valid UTF-8
// sequence of a character the bus takes is taken as its Latin-1 character
// (so a noncharacter's three or four bytes become as many Latin-1
// characters, as any other sequence the bus refuses: nothing is lost, and
// one rule holds for every byte). changed (when given) tells whether any
// byte was.
inline std::string utf8OrLatin1(const std::string& s, bool* changed = nullptr)
{
    std::string out;
    bool any = false;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (const size_t n = utf8text::seqLen(s, i)) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        any = true;
        ++i;
    }
    if (changed)
        *changed = any;
    return out;
}
