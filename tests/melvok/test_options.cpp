// The command line of melvok.
#include "app/MelvokOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A refused command line must print exactly this on standard output, byte for byte, whether help
// was asked for or an option was bad.
const char* const kUsage = "Usage: melvok daemon [-opts]\n\nOptions:\n-s, --serialdev=path\tpath to serial device\n"
                           "-b, --baudrate=<num>\tbaudrate to serial device\n";

struct OptionCase {
    std::vector<std::string> args; // after the program name
    bool ok;
    // Looked at only when ok is true, so the refused rows leave it null.
    const char* device;
    // Unsigned, so a parsed -1 is expected as 4294967295, while 2147483648 is refused because it
    // does not fit an int.
    uint32_t baud;
};

TEST(Options, Table)
{
    const OptionCase cases[] = {
        {{}, true, "/dev/ttyS0", 0},
        {{"-s", "/dev/ttyS3"}, true, "/dev/ttyS3", 0},
        {{"--serialdev=/dev/ttyUSB0", "--baudrate=9600"}, true, "/dev/ttyUSB0", 9600},
        {{"--serialdev", "/dev/x", "--baudrate", "19200"}, true, "/dev/x", 19200},
        {{"-b", "115200"}, true, "/dev/ttyS0", 115200},
        // Read as std::stoi does: blanks and a sign first, digits up to the first other character.
        {{"-b", "  +57600baud"}, true, "/dev/ttyS0", 57600},
        {{"-b", "0"}, true, "/dev/ttyS0", 0},
        {{"-b", "2147483647"}, true, "/dev/ttyS0", 2147483647u},
        {{"-b", "-1"}, true, "/dev/ttyS0", 4294967295u},
        {{"-b", "x"}, false, nullptr, 0},
        {{"-b", ""}, false, nullptr, 0},
        {{"-b", "2147483648"}, false, nullptr, 0},
        {{"-b", "-99999999999"}, false, nullptr, 0},
        {{"-b"}, false, nullptr, 0},
        {{"-s"}, false, nullptr, 0},
        {{"-h"}, false, nullptr, 0},
        {{"--help"}, false, nullptr, 0},
        {{"-?"}, false, nullptr, 0},
        {{"-z"}, false, nullptr, 0},
        {{"--nonsense"}, false, nullptr, 0},
        {{"-s", "/dev/a", "-h"}, false, nullptr, 0},
    };
    // All rows run in one process and getopt keeps its scan position in globals, so the table also
    // shows that an earlier call does not disturb the next.
    for (const auto& c : cases) {
        std::vector<std::string> storage = {"melvok"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers go into the strings of storage, so it must be complete first: growing it
        // later could move them.
        for (auto& s : storage)
            argv.push_back(s.data());
        // Ends argv as main's does and is not counted in argc: for "-b 0" argc is 3 and argv has 4
        // entries.
        argv.push_back(nullptr);
        MelvokOptions options;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = parseOptions(static_cast<int>(storage.size()), argv.data(), options);
        // Both captures end before the checks, so that failure messages are not swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr(); // getopt's own complaints
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(ok, c.ok) << what;
        if (c.ok) {
            EXPECT_EQ(options.serialDev, c.device) << what;
            EXPECT_EQ(options.baudrate, c.baud) << what;
            EXPECT_EQ(out, "") << what;
        } else {
            EXPECT_EQ(out, kUsage) << what;
        }
    }
}

} // namespace
