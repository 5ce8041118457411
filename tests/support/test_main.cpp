// Shared main of the test binaries: enters the mount sandbox when the binary
// registered folders for it, then runs the tests.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing && !tvx::test::sandboxRegistry().empty()) {
        std::string err;
        if (!tvx::test::enterMountSandbox(tvx::test::sandboxRegistry(), &err)) {
            std::fprintf(stderr, "cannot enter the mount sandbox (%s); not running tests\n", err.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
