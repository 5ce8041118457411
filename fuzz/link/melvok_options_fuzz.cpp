// The link daemon's command line on arbitrary input: the bytes, cut at their
// zero bytes, are the arguments after the program name.
#include "app/MelvokOptions.h"

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        // The usage and getopt's complaints are not wanted in the fuzzer's log.
        std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)quiet;
    std::vector<std::string> args = {"melvok"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    opterr = 0;
    MelvokOptions options;
    parseOptions(static_cast<int>(args.size()), argv.data(), options);
    return 0;
}
