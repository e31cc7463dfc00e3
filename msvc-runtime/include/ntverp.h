// The SDK's build number, which Boost reads to tell the Windows API family. These headers
// declare the Windows 10 API.
#pragma once

#define VER_PRODUCTBUILD 10011
#define VER_PRODUCTBUILD_QFE 0
