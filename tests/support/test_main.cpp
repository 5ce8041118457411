// Shared main of the test binaries: enters a host-name namespace of its own
// and the mount sandbox when the binary registered folders for it, then runs
// the tests.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    // The daemon's network service sets the host name: a test process (and
    // every daemon it starts) gets a host name of its own, never the
    // machine's.
    if (!listing && ::unshare(CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "cannot get a host-name namespace of its own (%s); not running tests\n",
                     std::strerror(errno));
        return 1;
    }
    if (!listing && !tvx::test::sandboxRegistry().empty()) {
        std::string err;
        if (!tvx::test::enterMountSandbox(tvx::test::sandboxRegistry(), &err)) {
            std::fprintf(stderr, "cannot enter the mount sandbox (%s); not running tests\n", err.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
