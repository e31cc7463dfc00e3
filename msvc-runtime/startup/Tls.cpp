// The module's thread-local storage directory, which the loader reads to give each thread its
// copy of the module's __declspec(thread) and thread_local data; the dynamic initialisation and
// destruction of thread_local objects; and the thread-safe initialisation of function-local
// statics that the compiler emits calls for.
#include <limits.h>
#include <windows.h>

extern "C" {
ULONG _tls_index = 0;

#pragma section(".tls", long, read, write)
#pragma section(".tls$ZZZ", long, read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLC", long, read)
#pragma section(".CRT$XLD", long, read)
#pragma section(".CRT$XLZ", long, read)
#pragma section(".CRT$XDA", long, read)
#pragma section(".CRT$XDZ", long, read)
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

// Dynamic thread_local objects. The compiler puts one initialiser per translation unit that has
// them between __xd_a and __xd_z, and guards every access with __tls_guard, calling
// __dyn_tls_on_demand_init the first time a thread touches one; a thread that existed before
// the module was loaded is served that way as well as a new one. An object with a destructor
// registers it with __tlregdtor as it is made; the thread's destructors run, newest first, when
// the thread ends or when the module is unloaded by it.
namespace {
using TlsInitializer = void(__cdecl*)();
using TlsDestructor = void(__cdecl*)();

struct DestructorNode {
  TlsDestructor destructor;
  DestructorNode* next;
};

__declspec(thread) DestructorNode* tDestructors = nullptr;

void RunThreadDestructors() {
  // A destructor may make another thread_local object (and register it): take the list each
  // round until none is left.
  while (DestructorNode* node = tDestructors) {
    tDestructors = node->next;
    const TlsDestructor destructor = node->destructor;
    HeapFree(GetProcessHeap(), 0, node);
    destructor();
  }
}

void NTAPI DestroyThreadObjects(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) RunThreadDestructors();
}
}  // namespace

extern "C" {
__declspec(allocate(".CRT$XDA")) TlsInitializer __xd_a = nullptr;
__declspec(allocate(".CRT$XDZ")) TlsInitializer __xd_z = nullptr;
__declspec(thread) bool __tls_guard = false;

// In the TLS directory's callback list (between __xl_a and __xl_z), __xl_c first; both kept by
// name as well, since nothing refers to them.
#pragma comment(linker, "/include:__xl_c")
#pragma comment(linker, "/include:__xl_d")
__declspec(allocate(".CRT$XLD")) PIMAGE_TLS_CALLBACK __xl_d = &DestroyThreadObjects;

void __cdecl __dyn_tls_on_demand_init() {
  if (__tls_guard) return;
  __tls_guard = true;
  for (TlsInitializer* initializer = &__xd_a + 1; initializer < &__xd_z; ++initializer) {
    if (*initializer != nullptr) (*initializer)();
  }
}

// The compiler asks the linker for this one wherever a thread_local object has a dynamic
// initialiser. A thread started after the module was loaded has its objects made as it starts,
// as code compiled without on-demand initialisation expects; the thread that loads the module
// makes them on first use, after the module's static objects, which may not exist yet here.
void NTAPI __dyn_tls_init(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) __dyn_tls_on_demand_init();
}
__declspec(allocate(".CRT$XLC")) PIMAGE_TLS_CALLBACK __xl_c = &__dyn_tls_init;

int __cdecl __tlregdtor(TlsDestructor destructor) {
  auto* node = static_cast<DestructorNode*>(HeapAlloc(GetProcessHeap(), 0, sizeof(DestructorNode)));
  // Without memory the object is not destroyed at the thread's end, as when a thread is
  // terminated: its memory is the process's to reclaim.
  if (node == nullptr) return -1;
  node->destructor = destructor;
  node->next = tDestructors;
  tDestructors = node;
  return 0;
}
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
