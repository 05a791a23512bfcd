#include "frame/SessionManager.h"

#include <iterator>

#include "frame/LyssSingleLock.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

// Nodes are made and freed outside the lock and only linked in or out under
// it: with many threads opening and closing sessions, the lock is held for
// a few pointer moves, not for the heap.
void CSessionManager::AddSession(CHttpSession* session) {
    std::list<CHttpSession*> node{session};
    LyssSingleLock guard(&lock_);
    sessions_.splice(sessions_.end(), node);
    QTRACE(REGISTRY_ADD, TracePtr(session), TraceU64(sessions_.size()));
}

void CSessionManager::RemoveSession(CHttpSession* session) {
    std::list<CHttpSession*> removed;
    LyssSingleLock guard(&lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto next = std::next(it);
        if (*it == session) removed.splice(removed.end(), sessions_, it);
        it = next;
    }
    QTRACE(REGISTRY_REMOVE, TracePtr(session), TraceU64(sessions_.size()));
}

void CSessionManager::WaitForAllSessions() {
    lock_.Lock();
    QTRACE(REGISTRY_WAIT_ENTER, TraceU64(sessions_.size()));
    uint32_t polls = 0;
    while (!sessions_.empty()) {
        lock_.Unlock();
        platform::SleepMilliseconds(kPollMilliseconds);
        ++polls;
        lock_.Lock();
    }
    lock_.Unlock();
    QTRACE(REGISTRY_WAIT_EXIT, TraceU32(polls));
}

size_t CSessionManager::Count() {
    LyssSingleLock guard(&lock_);
    return sessions_.size();
}
