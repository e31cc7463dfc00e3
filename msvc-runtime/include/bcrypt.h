// wine's bcrypt.h as the SDK's: its functions have C linkage (wine's header leaves them to the
// includer's), and the status test that the SDK defines beside them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
#include_next <bcrypt.h>
#ifdef __cplusplus
}
#endif

#ifndef BCRYPT_SUCCESS
#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#endif
