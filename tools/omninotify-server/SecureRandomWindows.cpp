#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "SecureRandom.h"

namespace zor::devserver {

void FillSecureRandom(unsigned char* bytes, std::size_t count) {
  // The system's preferred generator, the one CryptGenRandom and rand_s draw from, in pieces
  // that fit its ULONG count.
  while (count > 0) {
    const ULONG piece = count > 0x10000000 ? 0x10000000 : static_cast<ULONG>(count);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fprintf(stderr,
                   "omninotify-server: no random bytes from the system (BCryptGenRandom)\n");
      std::abort();
    }
    bytes += piece;
    count -= piece;
  }
}

}  // namespace zor::devserver
