// The module's thread-local storage directory, which the loader reads to give each thread its
// copy of the module's __declspec(thread) and thread_local data, and the thread-safe
// initialisation of function-local statics that the compiler emits calls for.
#include <limits.h>
#include <windows.h>

extern "C" {
ULONG _tls_index = 0;

#pragma section(".tls", long, read, write)
#pragma section(".tls$ZZZ", long, read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)
#pragma section(".rdata$T", long, read)
// The module's thread data sits between these two, the linker sorting .tls$* by name.
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
__declspec(allocate(".CRT$XLA")) PIMAGE_TLS_CALLBACK __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) PIMAGE_TLS_CALLBACK __xl_z = nullptr;

// lld-link points the image's TLS directory at this symbol.
extern __declspec(allocate(".rdata$T")) const IMAGE_TLS_DIRECTORY64 _tls_used;
__declspec(allocate(".rdata$T")) const IMAGE_TLS_DIRECTORY64 _tls_used = {
    reinterpret_cast<ULONGLONG>(&_tls_start),
    reinterpret_cast<ULONGLONG>(&_tls_end),
    reinterpret_cast<ULONGLONG>(&_tls_index),
    reinterpret_cast<ULONGLONG>(&__xl_a + 1),
    0,
    0};
}

// Function-local statics. A guard holds 0 before initialisation, -1 while a thread runs it, and
// afterwards the epoch at which it completed. A thread whose own epoch is at least a guard's
// has seen that initialisation and takes the fast path without calling here.
namespace {
SRWLOCK gInitLock = SRWLOCK_INIT;
CONDITION_VARIABLE gInitDone = CONDITION_VARIABLE_INIT;
int const kUninitialized = 0;
int const kBeingInitialized = -1;
}  // namespace

extern "C" {
int _Init_global_epoch = INT_MIN;
__declspec(thread) int _Init_thread_epoch = INT_MIN;

void __cdecl _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&gInitLock);
  for (;;) {
    if (*guard == kUninitialized) {
      *guard = kBeingInitialized;  // this thread initialises it
      break;
    }
    if (*guard != kBeingInitialized) {
      _Init_thread_epoch = _Init_global_epoch;  // done by another thread
      break;
    }
    SleepConditionVariableSRW(&gInitDone, &gInitLock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&gInitLock);
}

void __cdecl _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&gInitLock);
  ++_Init_global_epoch;
  *guard = _Init_global_epoch;
  _Init_thread_epoch = _Init_global_epoch;
  ReleaseSRWLockExclusive(&gInitLock);
  WakeAllConditionVariable(&gInitDone);
}

void __cdecl _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&gInitLock);
  *guard = kUninitialized;  // the initialiser threw: the next caller tries again
  ReleaseSRWLockExclusive(&gInitLock);
  WakeAllConditionVariable(&gInitDone);
}
}
