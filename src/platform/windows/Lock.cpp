// SPDX-License-Identifier: MIT
#include <windows.h>

#include <new>

#include "platform/Platform.h"

namespace platform {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(LockStorage::bytes), "a critical section must fit LockStorage");
static_assert(alignof(CRITICAL_SECTION) <= alignof(LockStorage), "LockStorage is not aligned enough");

CRITICAL_SECTION* SectionOf(LockStorage* lock) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(lock->bytes));
}

}  // namespace

void InitializeLock(LockStorage* lock) {
    // Cannot fail on the systems that still ship; a critical section spins
    // only on machines with more than one processor.
    InitializeCriticalSectionAndSpinCount(new (lock->bytes) CRITICAL_SECTION, kLockSpinCount);
}

void DeleteLock(LockStorage* lock) { DeleteCriticalSection(SectionOf(lock)); }

void EnterLock(LockStorage* lock) { EnterCriticalSection(SectionOf(lock)); }

void LeaveLock(LockStorage* lock) { LeaveCriticalSection(SectionOf(lock)); }

}  // namespace platform
