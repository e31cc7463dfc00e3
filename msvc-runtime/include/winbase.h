// wine's winbase.h, laid out as the SDK's: there DeleteFile is already the name of DeleteFileW
// (or DeleteFileA) where FILE_DISPOSITION_INFO names its member after it, and the member is
// spelt as it expands. Also a symbolic-link flag wine lacks.
#pragma once

#ifdef UNICODE
#define DeleteFile DeleteFileW
#else
#define DeleteFile DeleteFileA
#endif
#include_next <winbase.h>

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
