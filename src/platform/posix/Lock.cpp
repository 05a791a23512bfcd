// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "platform/Platform.h"

namespace platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(LockStorage::bytes), "a mutex must fit LockStorage");
static_assert(alignof(pthread_mutex_t) <= alignof(LockStorage), "LockStorage is not aligned enough for a mutex");

pthread_mutex_t* MutexOf(LockStorage* lock) { return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->bytes)); }

}  // namespace

void InitializeLock(LockStorage* lock) {
    // Recursive like a critical section: the owning thread may enter again.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    auto* mutex = new (lock->bytes) pthread_mutex_t;
    if (pthread_mutex_init(mutex, &attributes) != 0) {
        // Only resource exhaustion fails here; a lock that silently does not lock is worse.
        std::abort();
    }
    pthread_mutexattr_destroy(&attributes);
}

void DeleteLock(LockStorage* lock) { pthread_mutex_destroy(MutexOf(lock)); }

void EnterLock(LockStorage* lock) {
    pthread_mutex_t* mutex = MutexOf(lock);
    for (uint32_t spin = 0; spin < kLockSpinCount; ++spin) {
        if (pthread_mutex_trylock(mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pthread_mutex_lock(mutex);
}

void LeaveLock(LockStorage* lock) { pthread_mutex_unlock(MutexOf(lock)); }

}  // namespace platform
