// The idle screen's command line on arbitrary bytes (one argument per line)
// through its option parser. Nothing may crash; animation numbers come only
// with the boot logos; a refused command line has an error text.
#include "SnovalOptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QStringList args = {QStringLiteral("snoval")};
    for (const QByteArray& l : input.split('\n'))
        args << QString::fromUtf8(l);
    snoval::OptionParser parser;
    const snoval::OptionParser::Outcome outcome = parser.parse(args);
    if (outcome == snoval::OptionParser::Outcome::Run) {
        const snoval::Options& o = parser.options();
        if (!o.showLogos && (o.animationX || o.animationY || o.animationDelay))
            std::abort();
    } else if (outcome == snoval::OptionParser::Outcome::Error && parser.errorText().isEmpty()) {
        std::abort(); // a refused command line says why
    }
    return 0;
}
