/*
 * Reads the command line with getopt_long into a MelvokOptions whose defaults stay for options not
 * given. An early way out prints the usage first and returns false, and values already read stay
 * in out.
 */
#include "app/MelvokOptions.h"

#include <getopt.h>

#include <iostream>
#include <stdexcept>

void print_usage()
{
    std::cout << "Usage: melvok daemon [-opts]\n"
                 "\n"
                 "Options:\n"
                 "-s, --serialdev=path\tpath to serial device\n"
                 "-b, --baudrate=<num>\tbaudrate to serial device\n"
              << std::flush;
}

bool parseOptions(int argc, char* argv[], MelvokOptions& out)
{
    static const option longOptions[] = {{"serialdev", required_argument, nullptr, 's'},
                                         {"baudrate", required_argument, nullptr, 'b'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 0; // a full new start of getopt for each command line
    int c;
    while ((c = getopt_long(argc, argv, "s:b:h?", longOptions, nullptr)) != -1) {
        switch (c) {
        case 's':
            out.serialDev = optarg;
            break;
        case 'b':
            try {
                // std::stoi throws invalid_argument for text without a leading number and
                // out_of_range beyond int; both derive from logic_error, so one handler takes
                // both.
                out.baudrate = static_cast<uint32_t>(std::stoi(optarg));
            } catch (const std::logic_error&) {
                print_usage();
                return false;
            }
            break;
        // getopt_long returns '?' for an unknown option and for a missing argument, so both end
        // here with -h.
        default:
            print_usage();
            return false;
        }
    }
    return true;
}
