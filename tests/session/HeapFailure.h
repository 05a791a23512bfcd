// Failure injection for the C++ heap of this test program: operator new is
// replaced so that one chosen call on the arming thread fails, as memory
// exhaustion would (std::bad_alloc, or null from the nothrow forms).
#pragma once

#include <cstddef>

namespace heapfail {

// The n-th operator new call from now on, on this thread, fails; with
// nothrowOnly only the nothrow forms are counted. 0 disarms.
void FailNthNew(size_t n, bool nothrowOnly = false);
void Disarm();
// Whether the armed call has come and failed.
bool Triggered();

// Calls made while a Pause lives on this thread are not counted: the host
// double allocates too, and a real host never throws into the module.
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};

}  // namespace heapfail
