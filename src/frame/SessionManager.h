// SPDX-License-Identifier: MIT
// The registry of live sessions, so that the module's stop can wait until the
// host has freed them all. It never owns or destroys a session.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "frame/NyCriticalSection.h"

class CHttpSession;

// On cache lines of its own: every session's creation and end writes the lock
// and the list, and threads scanning other sessions read the handler next to
// it on every chunk.
class alignas(64) CSessionManager {
public:
    // Polling interval of WaitForAllSessions.
    static constexpr unsigned kPollMilliseconds = 100;

    CSessionManager() = default;
    virtual ~CSessionManager() = default;
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    // May throw std::bad_alloc; the lock is released either way.
    void AddSession(CHttpSession* session);
    // False when the session is not registered: nothing to remove.
    bool RemoveSession(CHttpSession* session);
    // Returns once the registry is empty; the lock is not held while sleeping.
    void WaitForAllSessions();
    size_t Count();

private:
    CNyCriticalSection lock_;
    // A hash set: adding and removing cost the same at a hundred thousand
    // live sessions as at one, and a removal finds a session without reading
    // it (it may be no session at all). Apart from the lock's line, so that
    // threads spinning on the lock do not take away the line its holder writes.
    alignas(64) std::unordered_set<CHttpSession*> sessions_;
};
