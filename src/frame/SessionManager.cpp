#include "frame/SessionManager.h"

#include "frame/LyssSingleLock.h"
#include "platform/Platform.h"

void CSessionManager::AddSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.push_back(session);
}

void CSessionManager::RemoveSession(CHttpSession* session) {
    LyssSingleLock guard(&lock_);
    sessions_.remove(session);
}

void CSessionManager::WaitForAllSessions() {
    lock_.Lock();
    while (!sessions_.empty()) {
        lock_.Unlock();
        platform::SleepMilliseconds(kPollMilliseconds);
        lock_.Lock();
    }
    lock_.Unlock();
}

size_t CSessionManager::Count() {
    LyssSingleLock guard(&lock_);
    return sessions_.size();
}
