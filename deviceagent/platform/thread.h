// Threads: creation, exit codes, ExitThread, and the stop and suspension that
// Linux cannot force on a thread, done cooperatively.
//
// A thread handle is waitable and becomes signalled when the thread ends; its exit
// code is STILL_ACTIVE until then. ExitThread unwinds the calling thread to the
// layer's thread start routine (running the destructors on the way), so it must
// never be called with a destructor or other noexcept frame on the stack; handlers
// of the form `catch (...)` at a boundary call passThreadExit() first so that the
// unwinding goes on through them.
//
// TerminateThread cannot kill a thread safely here. It asks the thread to stop:
// the thread unwinds, as ExitThread does, out of the platform wait or sleep it
// blocks in or next enters, with the given exit code; until then the handle stays
// unsignalled and the caller goes on (the thread is detached, like every thread of
// the layer). SuspendThread likewise takes effect inside the thread's waits and
// sleeps: a suspended thread's waits are not satisfied until it is resumed.
#pragma once

#include "platform/base.h"
#include "platform/files.h"  // SECURITY_ATTRIBUTES

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define THREAD_TERMINATE 0x0001u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_QUERY_INFORMATION 0x0040u
#define THREAD_ALL_ACCESS 0x001FFFFFu
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// The C runtime's form: the same thread, its handle as an integer (0 on failure).
extern "C" uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                                    void* argument, unsigned initFlag, unsigned* threadId);
extern "C" [[noreturn]] void _endthreadex(unsigned exitCode);
extern "C" [[noreturn]] void ExitThread(DWORD exitCode);

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
extern "C" DWORD GetThreadId(HANDLE thread);
extern "C" BOOL TerminateThread(HANDLE thread, DWORD exitCode);
// The previous suspend count, or (DWORD)-1 on failure.
extern "C" DWORD SuspendThread(HANDLE thread);
extern "C" DWORD ResumeThread(HANDLE thread);
// Priorities are not applied: the agent runs all its threads at the normal one.
extern "C" BOOL SetThreadPriority(HANDLE thread, int priority);
extern "C" int GetThreadPriority(HANDLE thread);

namespace hvda::platform {

// What ExitThread throws to unwind its thread. Not a std::exception, so that only
// `catch (...)` meets it; such handlers call passThreadExit() first.
struct ThreadExitUnwind {
  DWORD exitCode;
};

// Call first inside a `catch (...)` handler: rethrows the unwinding of ExitThread
// (and of a forced unwind of the C library) and returns for any other exception.
void passThreadExit();

}  // namespace hvda::platform
