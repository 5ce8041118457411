// The readers of system files on arbitrary text: the first line of a text,
// and the interrupt scanner fed in pieces of sizes the input chooses, both
// against a plain reading of the whole text, and both again from a file.
// The first input byte picks the piece sizes; the rest is the text.
#include "SystemFiles.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A line that ends with a blank or tab and the name.
bool plainFind(std::string_view text, std::string_view name)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.size() > name.size() && line.substr(line.size() - name.size()) == name) {
            char before = line[line.size() - name.size() - 1];
            if (before == ' ' || before == '\t')
                return true;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

const std::string& scratchFile()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/zent_sysfiles_fuzz." + std::to_string(::getpid());
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned pattern = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string_view first = zent::firstLineOf(text);
    if (first.size() > text.size() || text.substr(0, first.size()) != first ||
        first.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
        __builtin_trap();
    if (first.size() < text.size() && text[first.size()] != '\n' && text[first.size()] != '\0')
        __builtin_trap();

    for (std::string_view name : {std::string_view("vlox"), std::string_view("a"), text.substr(0, 3)}) {
        zent::InterruptScanner scanner(name);
        size_t at = 0, k = 0;
        while (at < text.size()) {
            size_t piece = 1 + ((pattern >> (k++ % 8)) & 7) * ((pattern & 3) + 1);
            piece = std::min(piece, text.size() - at);
            scanner.feed(text.data() + at, piece);
            at += piece;
        }
        scanner.finish();
        const bool expected = !name.empty() && name.size() <= zent::InterruptScanner::kMaxName && plainFind(text, name);
        if (scanner.found() != expected)
            __builtin_trap();
    }

    // The same text from a file.
    const std::string& path = scratchFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string line;
    zent::Code rc = zent::readFirstLine(path, line);
    if (text.empty() ? rc != zent::kReadFault : (rc != zent::kOk || line != zent::firstLineOf(text.substr(0, zent::kMaxFirstLine))))
        __builtin_trap();
    bool found = false;
    if (zent::scanInterrupts(path, "vlox", found) != zent::kOk || found != plainFind(text, "vlox"))
        __builtin_trap();
    ::unlink(path.c_str());
    return 0;
}
