#include "frame/SessionManager.h"

#include "frame/LyssSingleLock.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

void CSessionManager::AddSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.push_back(session);
    QTRACE(REGISTRY_ADD, TracePtr(session), TraceU64(sessions_.size()));
}

void CSessionManager::RemoveSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.remove(session);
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
