// wine's crtdbg.h, with the report destinations that the SDK defines for _CrtSetReportFile.
// The release runtime reports nothing, so setting one does nothing.
#pragma once

#include_next <crtdbg.h>

#ifndef _CRTDBG_FILE_STDERR
typedef void* _HFILE;
#define _CRTDBG_INVALID_HFILE ((_HFILE)(__int64)-1)
#define _CRTDBG_HFILE_ERROR ((_HFILE)(__int64)-2)
#define _CRTDBG_FILE_STDOUT ((_HFILE)(__int64)-4)
#define _CRTDBG_FILE_STDERR ((_HFILE)(__int64)-5)
#define _CRTDBG_REPORT_FILE ((_HFILE)(__int64)-6)
#endif
#ifndef _CrtSetReportFile
#define _CrtSetReportFile(type, file) ((_HFILE)0)
#endif
