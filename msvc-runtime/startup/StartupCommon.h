// What the entry points of a DLL and of a program share: the initialiser tables the compiler
// fills and the module's exit table.
#pragma once

typedef void(__cdecl* ZorStartupVoidFn)(void);
typedef int(__cdecl* ZorStartupIntFn)(void);

extern "C" {
// The bounds of the compiler's initialiser tables (.CRT$XI*: C, returning non-zero on failure;
// .CRT$XC*: C++ dynamic initialisers), which the linker sorts by section name.
extern ZorStartupIntFn __xi_a[];
extern ZorStartupIntFn __xi_z[];
extern ZorStartupVoidFn __xc_a[];
extern ZorStartupVoidFn __xc_z[];
}

// Runs the module's initialisers; false when a C initialiser failed. In a DLL, atexit then
// records into the module's own table, which zor_startup_module_exit runs; in a program it
// records into the process's, which exit runs.
bool zor_startup_module_init(bool isDll);
void zor_startup_seed_cookie();
void zor_startup_module_exit();
