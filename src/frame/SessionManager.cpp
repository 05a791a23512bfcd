#include "frame/SessionManager.h"

#include <algorithm>

#include "frame/LyssSingleLock.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

// The list is kept in one array of pointers: the search of a removal reads a
// few contiguous cache lines instead of following nodes that other threads
// made and changed, so the lock that every session's start and end take is
// held briefly.
void CSessionManager::AddSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.push_back(session);
    QTRACE(REGISTRY_ADD, TracePtr(session), TraceU64(sessions_.size()));
}

bool CSessionManager::RemoveSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    const auto kept = std::remove(sessions_.begin(), sessions_.end(), session);
    if (kept == sessions_.end()) return false;
    sessions_.erase(kept, sessions_.end());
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
