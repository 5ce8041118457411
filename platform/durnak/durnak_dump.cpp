// Prints what libdurnak published in a shared memory object.
//   durnak-dump NAME
#include "durnak/DurnakReader.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: durnak-dump NAME\n");
        return 2;
    }
    durnak::Shared s {};
    std::string error;
    if (!durnak::readSnapshot(argv[1], s, &error)) {
        std::fprintf(stderr, "durnak-dump: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::fputs(durnak::formatSnapshot(s).c_str(), stdout);
    return 0;
}
