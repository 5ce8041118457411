// The text rule for outside texts (core/Utf8Text.h) on arbitrary bytes,
// against the bus library: what the rule makes, a real message takes; it
// changes a text exactly when the bus refuses it as it came; and what it
// made, it keeps.
#include "FuzzBus.h"

#include "core/Utf8Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "utf8text_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tvx::fuzz::MessageBus bus;
    // The users hand the bus C strings: a zero byte ends the text.
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string text = in.substr(0, in.find('\0'));
    bool changed = false;
    const std::string out = utf8OrLatin1(text, &changed);
    check(bus.takes(out), "the bus refuses the rule's text");
    check(changed == !bus.takes(text), "the rule changed a text the bus takes, or kept one it refuses");
    bool again = true;
    check(utf8OrLatin1(out, &again) == out && !again, "the rule changes its own text");
    // With zero bytes inside, the rest is as it was.
    check(utf8OrLatin1(in).size() >= in.size(), "the rule lost bytes");
    return 0;
}
