// Texts from outside (files, the real-time runtime) made valid UTF-8 before
// they go on the bus. Header only, so that the link daemon uses the same
// rule as the system daemon.
#pragma once

#include <cstddef>
#include <string>

namespace utf8text {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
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
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return n;
}

} // namespace utf8text

// The text as valid UTF-8: each byte that is not part of a valid UTF-8
// sequence is taken as its Latin-1 character. changed (when given) tells
// whether any byte was.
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
