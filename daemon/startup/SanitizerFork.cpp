// AddressSanitizer builds only: a fork that stays usable in the child.
//
// The daemon forks while other threads run and its child opens a PAM
// session before the exec, which allocates. The AddressSanitizer runtimes
// of clang before 18 and GCC before 14 take no locks of their own around
// fork: when another thread holds the allocator's lock at that moment, the
// child's first allocation waits for it forever. These handlers take the
// thread registry's and the allocator's locks before the fork and release
// them in both processes afterwards, as the newer runtimes do themselves.
//
// Each allocation and release also records its call stack in the stack
// depot, whose buckets each have a lock of their own. Taking all of them
// around every fork (a million buckets, written in both processes) costs
// far more than the fork itself; instead the child records no call stacks
// (a malloc context of 0 frames never reaches the depot) for the little it
// does before its exec. Production builds (glibc's allocator is fork-safe)
// and newer runtimes get nothing.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_ASAN 1
#endif
#endif
#if !defined(TVX_ASAN) && defined(__SANITIZE_ADDRESS__)
#define TVX_ASAN 1
#endif

#if defined(TVX_ASAN) && ((defined(__clang__) && __clang_major__ < 18) || (!defined(__clang__) && __GNUC__ < 14))

#include <pthread.h>

// Entry points of the sanitizer runtime linked into this program (the same
// ones its later versions call from their own fork handlers).
namespace __lsan {
void LockThreadRegistry();
void UnlockThreadRegistry();
void LockAllocator();
void UnlockAllocator();
} // namespace __lsan
namespace __asan {
void SetMallocContextSize(unsigned int size);
} // namespace __asan

namespace {

void lockBeforeFork()
{
    __lsan::LockThreadRegistry();
    __lsan::LockAllocator();
}

void unlockInParent()
{
    __lsan::UnlockAllocator();
    __lsan::UnlockThreadRegistry();
}

void unlockInChild()
{
    // Before anything allocates: no stack-depot bucket another thread may
    // have held at the fork is ever looked at in the child.
    __asan::SetMallocContextSize(0);
    __lsan::UnlockAllocator();
    __lsan::UnlockThreadRegistry();
}

// Registered before the program's other handlers: prepare handlers run in
// the reverse order of registration, so these locks are taken last (after
// any lock whose holder may still allocate) and given back first.
__attribute__((constructor(101))) void registerForkLocks()
{
    pthread_atfork(lockBeforeFork, unlockInParent, unlockInChild);
}

} // namespace

#endif
