// What `omninotify config` shows is what a notifier resolves in the same process: the same
// rules (EndpointResolution.h) on the same platform lookups.
#include "Resolution.h"

#include "EndpointResolution.h"

namespace omninotify {

Resolution ResolveEndpoints() {
  namespace rules = zor::resolution;
  const rules::Sources sources = rules::PlatformSources();
  Resolution r;
  const rules::Mode mode = rules::DeploymentMode(sources);
  r.cloud = mode.cloud;
  r.mode = mode.cloud ? "Cloud" : "OnPremise";
  r.modeSource = mode.source;
  const rules::Resolved server = rules::ServerURL(mode.cloud, sources);
  r.serverURL = server.value;
  r.serverURLSource = server.source;
  const rules::Resolved cas = rules::CasURL(sources);
  r.casURL = cas.value;
  r.casURLSource = cas.source;
  const rules::Resolved user = rules::User(sources);
  r.user = user.value;
  r.userSource = user.source;
  const rules::Resolved platform = rules::PlatformID(mode.cloud, sources);
  r.platformID = platform.value;
  r.platformIDSource = platform.source;
  return r;
}

}  // namespace omninotify
