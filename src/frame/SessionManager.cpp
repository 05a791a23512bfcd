// SPDX-License-Identifier: MIT
#include "frame/SessionManager.h"

#include "frame/LyssSingleLock.h"
#include "platform/Platform.h"
#include "trace/Trace.h"

void CSessionManager::AddSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.insert(session);
    QTRACE(REGISTRY_ADD, TracePtr(session), TraceU64(sessions_.size()));
}

bool CSessionManager::RemoveSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    // Erasing compares only the pointer's value. When two threads free one session, just one gets
    // true and goes on to delete it.
    if (sessions_.erase(session) == 0) return false;
    QTRACE(REGISTRY_REMOVE, TracePtr(session), TraceU64(sessions_.size()));
    return true;
}

void CSessionManager::WaitForAllSessions() {
    uint32_t polls = 0;
    for (;;) {
        {
            // Each emptiness test holds the lock; the sleep does not.
            LyssSingleLock guard(&lock_);
            QTRACE_IF(polls == 0, REGISTRY_WAIT_ENTER, TraceU64(sessions_.size()));
            // Leaving the loop also releases the guard.
            if (sessions_.empty()) break;
        }
        platform::SleepMilliseconds(kPollMilliseconds);
        ++polls;
    }
    QTRACE(REGISTRY_WAIT_EXIT, TraceU32(polls));
}

size_t CSessionManager::Count() {
    LyssSingleLock guard(&lock_);
    return sessions_.size();
}
