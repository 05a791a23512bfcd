// SPDX-License-Identifier: MIT
#include "SmallStackThread.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace messagetest {

namespace {

#ifdef _WIN32
unsigned __stdcall Trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}
#else
void* Trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
#endif

}  // namespace

bool RunOnThreadWithStack(size_t stackBytes, const std::function<void()>& fn) {
    void* arg = const_cast<std::function<void()>*>(&fn);
#ifdef _WIN32
    // Without the flag the size is only the initial commit and the stack
    // keeps the executable's default reservation.
    const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Trampoline, arg,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return false;
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    // The size is set before the thread is created; if it is refused, pthread_create is not
    // called.
    const bool created =
        pthread_attr_setstacksize(&attr, stackBytes) == 0 && pthread_create(&thread, &attr, Trampoline, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return false;
    pthread_join(thread, nullptr);
    return true;
#endif
}

}  // namespace messagetest
