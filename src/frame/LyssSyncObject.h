// SPDX-License-Identifier: MIT
// Abstract lock.
#pragma once

class LyssSyncObject {
public:
    // Virtual, so that deleting through this base runs the derived destructor.
    virtual ~LyssSyncObject() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};
