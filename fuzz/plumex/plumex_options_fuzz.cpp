// The browser's start-up input on arbitrary bytes: an environment file, or
// a command line (one argument per line) through the pre-scan and the
// option parser. Nothing may crash; a command line that parses has a usable
// start address, and animation numbers only with the boot logo.
#include "PlumexOptions.h"
#include "StartEnv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    if (data[0] & 1) {
        for (const auto& [name, value] : plumex::parseEnvFile(input))
            if (name.contains('=') || value.contains('='))
                std::abort();
        return 0;
    }
    QList<QByteArray> lines = input.split('\n');
    std::vector<const char*> argv = {"plumex"};
    for (QByteArray& l : lines) {
        l.append('\0');
        argv.push_back(l.constData());
    }
    argv.push_back(nullptr);
    const plumex::PreScan scan = plumex::preScanArguments(static_cast<int>(argv.size()) - 1, argv.data());
    if (scan.devport < 0)
        std::abort();

    QStringList args = {QStringLiteral("plumex")};
    for (const QByteArray& l : lines)
        args << QString::fromUtf8(l.constData());
    plumex::OptionParser parser;
    if (parser.parse(args) == plumex::OptionParser::Outcome::Run) {
        const plumex::Options& o = parser.options();
        if (!o.startUrl.isValid() || o.startUrl.isEmpty())
            std::abort();
        if (!o.showBootLogo && (o.animationX || o.animationY || o.animationDelay))
            std::abort();
    }
    return 0;
}
