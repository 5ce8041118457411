/*
 * Reads, checks and writes the text line that can stand in front of a firmware image.
 * checkImageHeader cuts the line out of the file, pulls each attribute from it by name, compares
 * it with what the target expects and finally sums the image bytes. buildImageHeader writes the
 * same attributes in a form those parsers accept, with the checksum from imageChecksum and a date
 * from headerDateToday. Nothing here keeps state between calls.
 */
#include "ImageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace zent {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and a negative char does
// no harm.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Does not stop at a NUL, so both sides must have n readable characters.
bool sameIgnoringCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of an attribute between its double quotes, found where its name
// stands at a token boundary outside any quoted value and is followed by
// ="; the first such place counts. nullopt when the attribute is missing or
// its value is not closed.
std::optional<std::string_view> attribute(std::string_view text, std::string_view name)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            // Every quote toggles the state, so a name that appears inside another attribute's
            // value, as in Rem=" Dev=", is not taken for the attribute.
            quoted = !quoted;
            continue;
        }
        // Index 0 is no token boundary either: the text starts right behind "<Firmware", so a
        // space must come before the first name.
        if (quoted || i == 0 || !isSpace(text[i - 1]))
            continue;
        // The length test comes first because the others index up to two characters past the name.
        // Requiring =" directly after it keeps Ver from matching Version="1".
        if (text.size() - i < name.size() + 2 || !sameIgnoringCase(text.data() + i, name.data(), name.size()) ||
            text[i + name.size()] != '=' || text[i + name.size() + 1] != '"')
            continue;
        const size_t begin = i + name.size() + 2;
        const size_t end = text.find('"', begin);
        if (end == std::string_view::npos)
            return std::nullopt;
        return text.substr(begin, end - begin);
    }
    return std::nullopt;
}

// A decimal number, or a hexadecimal one after 0x: at least one digit and
// nothing else; nullopt beyond 64 bits.
std::optional<uint64_t> number(std::string_view v)
{
    unsigned base = 10;
    // A lone "0x" stays decimal and fails at its x. Leading zeros do not mean octal, so "0010" is
    // ten.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    if (v.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tests for overflow before it can happen: with n = 1844674407370955161 in base 10 the
        // limit still admits the digit 5, giving the largest 64-bit value, but refuses 6.
        if (n > (UINT64_MAX - d) / base)
            return std::nullopt;
        n = n * base + d;
    }
    return n;
}

std::optional<uint64_t> numberAttribute(std::string_view text, std::string_view name)
{
    auto v = attribute(text, name);
    return v ? number(*v) : std::nullopt;
}

// A text attribute of 1 to 10 characters.
std::optional<std::string_view> textAttribute(std::string_view text, std::string_view name)
{
    auto v = attribute(text, name);
    if (!v || v->empty() || v->size() > 10)
        return std::nullopt;
    return v;
}

// A text for the header: at most max characters up to its NUL, with the
// characters that would break the line replaced.
std::string headerText(const char* s, size_t max)
{
    std::string out;
    // The limit is tested before the character is read, so a field filled to its end without a NUL
    // is fine. The loop works on unsigned values so that bytes from 0x80 up are kept and not taken
    // for control characters.
    for (size_t i = 0; i < max && s[i]; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += (c < 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>') ? '_' : static_cast<char>(c);
    }
    return out;
}

} // namespace

bool isRawImagePath(const char* path)
{
    if (!path)
        return false;
    const size_t n = std::strlen(path);
    // Keeps the pointer to the last four characters from landing before the start of the string.
    if (n < 4)
        return false;
    return sameIgnoringCase(path + n - 4, ".bin", 4) || sameIgnoringCase(path + n - 4, ".rom", 4);
}

uint16_t imageChecksum(const uint8_t* image, size_t size)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = static_cast<uint16_t>(sum + image[i]);
    // The negated sum is cut to 16 bits: a sum of 0x1234 gives 0xEDCC, and the two add up to
    // 0x10000. An empty image gives 0.
    return static_cast<uint16_t>(-sum);
}

// The first failing test decides the result, so the order matters: an image for another target is
// a mismatch even if its length or checksum is bad too, and a version that is too low is reported
// before either. headerLength is written only on acceptance.
uint32_t checkImageHeader(const uint8_t* file, uint64_t size, const ImageHeaderInfo& expected,
                          uint32_t& headerLength)
{
    using namespace headercheck;
    static constexpr char kOpen[] = "<Firmware";
    constexpr size_t kOpenLength = sizeof kOpen - 1;
    if (!file || size < kOpenLength || !sameIgnoringCase(reinterpret_cast<const char*>(file), kOpen, kOpenLength))
        return kMalformed;
    // The line is text: it ends at its "/>", and never reaches past a zero
    // byte, the end of the file or the longest header there is.
    const auto* chars = reinterpret_cast<const char*>(file);
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(size, kMaxHeaderLength));
    const size_t nul = static_cast<size_t>(std::find(chars, chars + limit, '\0') - chars);
    const std::string_view line(chars, nul);
    // The search ignores quotes, so "/>" inside a value would end the line early; headerText
    // replaces '>' for this reason.
    const size_t close = line.find("/>", kOpenLength);
    if (close == std::string_view::npos)
        return kMalformed;
    const std::string_view text = line.substr(kOpenLength, close - kOpenLength);
    const uint64_t length = close + 2;

    auto dev = numberAttribute(text, "Dev");
    if (!dev)
        return kMalformed;
    // A dev of 0 in the expectations accepts any device. Likewise 0 for fct, 0xFFFF for var and an
    // empty use leave those attributes unchecked against the target, though they must still be
    // present and well formed.
    if (expected.dev != 0 && *dev != expected.dev)
        return kMismatch;
    auto fct = attribute(text, "Fct");
    if (!fct || fct->size() != 1)
        return kMalformed;
    if (expected.fct != 0 && (*fct)[0] != expected.fct)
        return kMismatch;
    auto var = numberAttribute(text, "Var");
    if (!var || *var > 0xFFFF)
        return kMalformed;
    if (expected.var != 0xFFFF && *var != expected.var)
        return kMismatch;
    auto use = textAttribute(text, "Use");
    if (!use)
        return kMalformed;
    // The field may be full without a NUL, hence the bounded length. Values are compared with
    // case, unlike attribute names.
    const std::string_view want(expected.use, strnlen(expected.use, sizeof expected.use));
    if (!want.empty() && *use != want)
        return kMismatch;
    auto ver = numberAttribute(text, "Ver");
    if (!ver)
        return kMalformed;
    if (*ver < expected.ver)
        return kTooOld;
    // The file holds the line, its zero byte and Len more bytes.
    auto len = numberAttribute(text, "Len");
    // The middle test keeps the subtraction from wrapping. With a line of 120 bytes in a file of
    // 1121, Len may be at most 1000; a smaller Len passes too, and the bytes beyond it are not
    // summed.
    if (!len || size <= length || *len > size - length - 1)
        return kMalformed;
    auto chk = numberAttribute(text, "Chk");
    if (!chk || *chk > 0xFFFF)
        return kMalformed;
    uint16_t sum = 0;
    const uint8_t* image = file + length + 1;
    for (uint64_t i = 0; i < *len; ++i)
        sum = static_cast<uint16_t>(sum + image[i]);
    if (static_cast<uint16_t>(sum + *chk) != 0)
        return kChecksum;
    headerLength = static_cast<uint32_t>(length);
    return kAccepted;
}

HeaderDate headerDateToday()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Without a usable clock the header still gets a well-formed date, 1 January 1970.
    if (now == static_cast<std::time_t>(-1) || !::localtime_r(&now, &local))
        return {1, 1, 1970};
    // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
    return {static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_year + 1900)};
}

std::string buildImageHeader(const ImageHeaderInfo& info, uint32_t length, uint16_t checksum,
                             const HeaderDate& date)
{
    const std::string use = headerText(info.use, 4);
    // A single character serves as the text here without a NUL, which works because headerText
    // reads at most one.
    const std::string fct = headerText(info.fct ? &info.fct : "_", 1);
    const std::string mat = headerText(info.mat, 18);
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "<Firmware Dev=\"%04u\" Ver=\"%04u\" Use=\"", info.dev, info.ver);
    // The texts are appended to the string and do not pass through the fixed buffer, which holds
    // only numbers and constant parts.
    std::string line = numbers;
    line += use;
    line += "\" Fct=\"";
    line += fct.empty() ? "_" : fct;
    std::snprintf(numbers, sizeof numbers, "\" Var=\"%u\" Len=\"%u\" Chk=\"0x%x\" Mat=\"", unsigned{info.var}, length,
                  unsigned{checksum});
    line += numbers;
    line += mat;
    // The remainders hold day and month to two digits and the year to four, whatever the caller
    // passes.
    std::snprintf(numbers, sizeof numbers, "\" Date=\"%02u.%02u.%04u\" Rem=\"%s\"/>", date.day % 100,
                  date.month % 100, date.year % 10000, kHeaderRemark);
    line += numbers;
    return line;
}

} // namespace zent
