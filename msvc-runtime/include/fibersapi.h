// The fiber-local storage functions: wine's windows.h declares them.
#pragma once
#include <windows.h>
