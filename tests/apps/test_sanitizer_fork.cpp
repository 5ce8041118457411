// AddressSanitizer builds: a child forked while another thread is inside
// the sanitizer's stack depot (it records the call stack of every
// allocation and release, each bucket under a lock of its own) can still
// allocate before its exec, as the daemon's child does for the PAM session.
// The test holds every bucket itself across the fork, as such a thread
// would; the child allocates from call stacks the depot has not seen and
// must end.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_TEST_ASAN 1
#endif
#endif
#if !defined(TVX_TEST_ASAN) && defined(__SANITIZE_ADDRESS__)
#define TVX_TEST_ASAN 1
#endif

#ifdef TVX_TEST_ASAN
namespace __sanitizer {
void StackDepotLockAll();
void StackDepotUnlockAll();
} // namespace __sanitizer
#endif

namespace {

[[gnu::noinline]] void allocateNewStacks(int round)
{
    std::string* text = new std::string(static_cast<size_t>(round) + 40, 'x');
    void* block = std::malloc(static_cast<size_t>(round) + 1);
    std::free(block);
    delete text;
}

TEST(SanitizerFork, ChildAllocatesWhileTheStackDepotWasHeld)
{
#ifndef TVX_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer builds only";
#else
    __sanitizer::StackDepotLockAll();
    const pid_t child = ::fork();
    if (child == 0) {
        for (int i = 0; i < 200; ++i)
            allocateNewStacks(i);
        _exit(0);
    }
    __sanitizer::StackDepotUnlockAll();
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = tvx::test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the child waits for a lock of the stack depot";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

} // namespace
