// SPDX-License-Identifier: MIT
// A recursive lock held by value (a Windows critical section).
#pragma once

#include "frame/LyssSyncObject.h"
#include "platform/Platform.h"

class CNyCriticalSection : public LyssSyncObject {
public:
    CNyCriticalSection() { platform::InitializeLock(&lock_); }
    ~CNyCriticalSection() override { platform::DeleteLock(&lock_); }
    // The storage is initialised in place and deleted once; a copy would delete the same lock
    // state again.
    CNyCriticalSection(const CNyCriticalSection&) = delete;
    CNyCriticalSection& operator=(const CNyCriticalSection&) = delete;

    // Being recursive, the lock is released only after as many Unlock calls as Lock calls.
    void Lock() override { platform::EnterLock(&lock_); }
    void Unlock() override { platform::LeaveLock(&lock_); }

private:
    platform::LockStorage lock_;
};
