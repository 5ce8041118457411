// The toolkit's own style-sheet option (-stylesheet <path>, -stylesheet=<path>,
// also with two dashes) makes the application object read that file while it
// is being constructed, blocking on a FIFO there. The programs take the
// option out of their command line before that, as the toolkit itself would
// (which also takes it out of what the programs' own parsers see), so that
// the file is never read. Header-only, beside RegularFile.h.
#pragma once

#include <cstring>

namespace regularfile {

// Removes the style-sheet arguments from argv (argv[0] kept) and lowers argc;
// true when there was one.
inline bool dropStyleSheetArgs(int& argc, char** argv)
{
    bool dropped = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* bare = (arg[0] == '-' && arg[1] == '-') ? arg + 1 : arg;
        if (std::strcmp(bare, "-stylesheet") == 0 && i + 1 < argc) {
            ++i; // and its value
            dropped = true;
            continue;
        }
        if (std::strstr(bare, "-stylesheet=") != nullptr) {
            dropped = true;
            continue;
        }
        argv[out++] = argv[i];
    }
    for (int i = out; i < argc; ++i)
        argv[i] = nullptr;
    argc = out;
    return dropped;
}

} // namespace regularfile
