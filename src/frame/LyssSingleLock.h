// SPDX-License-Identifier: MIT
// Scoped guard: holds a critical section for its lifetime, also when an
// exception leaves the guarded block.
#pragma once

#include "frame/NyCriticalSection.h"

class LyssSingleLock {
public:
    explicit LyssSingleLock(CNyCriticalSection* section) : section_(section) { section_->Lock(); }
    virtual ~LyssSingleLock() { section_->Unlock(); }
    LyssSingleLock(const LyssSingleLock&) = delete;
    LyssSingleLock& operator=(const LyssSingleLock&) = delete;

private:
    CNyCriticalSection* section_;
};
