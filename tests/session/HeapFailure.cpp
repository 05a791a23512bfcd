// SPDX-License-Identifier: MIT
#include "session/HeapFailure.h"

#include <cstdlib>
#include <new>

#ifndef QUORTEST_WRAP_MALLOC
// Replaces the global operator new and delete and, when the malloc wrappers are linked, counts
// malloc and realloc as well. A test arms a countdown, the allocation that brings it to zero
// fails, and Triggered tells whether that happened. All counting state is per thread, so other
// threads allocate undisturbed. Pause and Resume switch counting off and on by scope, and
// PauseInHostCalls puts a Pause around every host slot it wraps.
#define QUORTEST_WRAP_MALLOC 0
#endif

namespace heapfail {
namespace {

// Zero means disarmed and 1 means the next counted call fails. Reaching zero therefore disarms by
// itself, so one arming fails one call.
thread_local size_t t_countdown = 0;
thread_local size_t t_mallocCountdown = 0;
thread_local bool t_nothrowOnly = false;
thread_local bool t_triggered = false;
// A depth, not a flag, so that nested Pauses resume counting only when the outermost one ends.
thread_local int t_paused = 0;

bool ShouldFail(bool nothrowForm) {
    // These tests come before the decrement, so paused calls and, with t_nothrowOnly, throwing
    // calls use up no count. Armed with 3, two counted calls succeed and the third fails.
    if (t_countdown == 0 || t_paused != 0 || (t_nothrowOnly && !nothrowForm)) return false;
    if (--t_countdown != 0) return false;
    t_triggered = true;
    return true;
}

[[maybe_unused]] bool ShouldFailMalloc() {
    // The decrement stands last in the short-circuit chain, so a disarmed counter cannot wrap
    // below zero and a paused call leaves it as it was.
    if (t_mallocCountdown == 0 || t_paused != 0 || --t_mallocCountdown != 0) return false;
    t_triggered = true;
    return true;
}

}  // namespace

}  // namespace heapfail

#if QUORTEST_WRAP_MALLOC
// The linker sends this program's calls of malloc and realloc here.
extern "C" {
void* __real_malloc(size_t bytes);
void* __real_realloc(void* block, size_t bytes);
void* __wrap_malloc(size_t bytes) { return heapfail::ShouldFailMalloc() ? nullptr : __real_malloc(bytes); }
void* __wrap_realloc(void* block, size_t bytes) {
    return heapfail::ShouldFailMalloc() ? nullptr : __real_realloc(block, bytes);
}
}
#endif

namespace heapfail {
namespace {

// operator new's own blocks do not count as malloc calls.
void* Allocate(size_t bytes) {
#if QUORTEST_WRAP_MALLOC
    return __real_malloc(bytes == 0 ? 1 : bytes);
#else
    // malloc(0) may return null, which would look like exhaustion here, while operator new must
    // give a non-null pointer for zero bytes.
    return std::malloc(bytes == 0 ? 1 : bytes);
#endif
}

void* AllocateOrThrow(size_t bytes) {
    if (ShouldFail(false)) throw std::bad_alloc();
    void* block = Allocate(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* AllocateOrNull(size_t bytes) { return ShouldFail(true) ? nullptr : Allocate(bytes); }

}  // namespace

void FailNthNew(size_t n, bool nothrowOnly) {
    t_countdown = n;
    t_nothrowOnly = nothrowOnly;
    t_triggered = false;
}

void FailNthMalloc(size_t n) {
    t_mallocCountdown = n;
    t_triggered = false;
}

bool MallocFailures() { return QUORTEST_WRAP_MALLOC != 0; }

void Disarm() {
    // t_triggered stays as it is, so a test can disarm first and still ask Triggered afterwards.
    t_countdown = 0;
    t_mallocCountdown = 0;
}

bool Triggered() { return t_triggered; }

Pause::Pause() { ++t_paused; }
Pause::~Pause() { --t_paused; }

// Saves the whole depth and puts it back at the end, so Pauses opened inside must end before this
// does.
Resume::Resume() : paused_(t_paused) { t_paused = 0; }
Resume::~Resume() { t_paused = paused_; }

namespace {

// The slots PauseInHostCalls wrapped.
HostCallbackTable g_inner{};

int32_t PausedNotifyError(uint32_t moduleId, int32_t code) {
    Pause pause;
    return g_inner.NotifyError(moduleId, code);
}
int32_t PausedGetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
    Pause pause;
    return g_inner.GetConfig(moduleId, zero, buffer, size);
}
void* PausedAllocMemory(size_t bytes) {
    Pause pause;
    return g_inner.AllocMemory(bytes);
}
void PausedFreeMemory(void* block) {
    Pause pause;
    g_inner.FreeMemory(block);
}
uint64_t PausedOpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info) {
    Pause pause;
    return g_inner.OpenContext(moduleId, handler, info);
}
int32_t PausedCloseContext(uint64_t context) {
    Pause pause;
    return g_inner.CloseContext(context);
}
int32_t PausedScan(uint64_t context, ScanRequest* request) {
    Pause pause;
    return g_inner.Scan(context, request);
}

}  // namespace

void PauseInHostCalls(HostCallbackTable* table) {
    // Copied before the slots are overwritten, since the wrappers call through this copy. The
    // table must not already hold the wrappers, or they would call themselves without end.
    g_inner = *table;
    table->NotifyError = &PausedNotifyError;
    table->GetConfig = &PausedGetConfig;
    table->AllocMemory = &PausedAllocMemory;
    table->FreeMemory = &PausedFreeMemory;
    table->OpenContext = &PausedOpenContext;
    table->CloseContext = &PausedCloseContext;
    table->Scan = &PausedScan;
}

}  // namespace heapfail

// The replaced forms; the aligned ones keep the library's own pair.
void* operator new(size_t bytes) { return heapfail::AllocateOrThrow(bytes); }
void* operator new[](size_t bytes) { return heapfail::AllocateOrThrow(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return heapfail::AllocateOrNull(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return heapfail::AllocateOrNull(bytes); }
// free fits every replaced form of new, because Allocate takes each block from malloc.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
