// SPDX-License-Identifier: MIT
// Failure injection for the heap of this test program: operator new is
// replaced so that one chosen call on the arming thread fails, as memory
// exhaustion would (std::bad_alloc, or null from the nothrow forms); where
// the program is linked with the C heap's wrappers, malloc and realloc calls
// of the code linked into it (the module's, not the C++ library's) fail the
// same way, with null.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>

namespace heapfail {

// The n-th operator new call from now on, on this thread, fails; with
// nothrowOnly only the nothrow forms are counted. 0 disarms.
void FailNthNew(size_t n, bool nothrowOnly = false);
// The n-th malloc or realloc call from now on, on this thread, fails.
void FailNthMalloc(size_t n);
// Whether FailNthMalloc reaches the module here (Linux links the wrappers).
bool MallocFailures();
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

// Counts again inside a Pause, while this lives.
class Resume {
public:
    Resume();
    ~Resume();
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

private:
    int paused_;
};

// Wraps the table's slots so that each calls the slot it had with a Pause
// held: the host double allocates too, and only the module's allocations are
// meant to fail. One table at a time: the slots carry no user pointer.
void PauseInHostCalls(HostCallbackTable* table);

}  // namespace heapfail
