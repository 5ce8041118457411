// The command line of melvok:
//   melvok [-s path | --serialdev=path] [-b num | --baudrate=num] [-h | --help]
#pragma once

#include <cstdint>
#include <string>

struct MelvokOptions {
    std::string serialDev = "/dev/ttyS0";
    // 0: device and rate come from the daemon's configuration.
    uint32_t baudrate = 0;
};

// Writes the usage to standard output.
void print_usage();

// Reads the options into out. False, after the usage, when the program is to
// end with exit code 1 (-h, an unknown option, a missing argument, a baud
// rate that is no number or lies outside the int range).
bool parseOptions(int argc, char* argv[], MelvokOptions& out);
