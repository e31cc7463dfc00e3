// The platform's security service: who the current user is.
#pragma once

#include "system/ZORString.h"
#include "system/ZORSystemExport.h"

class ExportedByZORSystem ZORAdpPublicSecurityServices {
 public:
  // Fills the four values for the security context named by `context` ("" for the current
  // session): the current user's identifier, the organisation, the role and the security
  // server. Values that are not known are left empty. Returns 0, or -1 when no user is known.
  static long GetSecurityParameters(const char* context, ZORString& user, ZORString& organization,
                                    ZORString& role, ZORString& server);
};
