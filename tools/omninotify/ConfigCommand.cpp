// omninotify config: what the module resolves from this environment and command line.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Resolution.h"
#include "UrlCredentials.h"

namespace omninotify {
namespace {

// Everything is shown either way; without a usable server URL the module cannot work, which
// the exit code says as for every other command, with the reasons on standard error.
int Verdict(const Resolution& r) {
  std::string why;
  if (LacksServerURL(r, &why)) {
    PrintError("config", why);
    return kExitNoServerUrl;
  }
  const std::vector<std::string> problems = ServerURLProblems(r);
  for (const std::string& problem : problems) PrintError("config", problem);
  return problems.empty() ? kExitOk : kExitNoServerUrl;
}

}  // namespace

int RunConfig(const ConfigOptions& options) {
  const Resolution r = ResolveEndpoints();
  if (options.json) {
    nlohmann::ordered_json out;
    out["mode"] = r.mode;
    // Credentials in a URL are the module's business; the password is never shown.
    out["serverURL"] = Redacted(r.serverURL);
    out["requestURL"] = Redacted(r.RequestURL());
    out["casURL"] = Redacted(r.casURL);
    out["user"] = r.user;
    out["platformID"] = r.platformID;
    out["sources"] = {{"mode", r.modeSource},
                      {"serverURL", r.serverURLSource},
                      {"casURL", r.casURLSource},
                      {"user", r.userSource},
                      {"platformID", r.platformIDSource}};
    std::printf("%s\n", PrintableJson(out).c_str());
    std::fflush(stdout);
    return Verdict(r);
  }

  struct Row {
    const char* name;
    std::string value;
    std::string source;
  };
  auto shown = [](const std::string& value) {
    return value.empty() ? std::string("(none)") : Printable(value);
  };
  const std::vector<Row> rows = {
      {"deployment mode", r.mode, r.modeSource},
      {"server URL", shown(Redacted(r.serverURL)), r.serverURLSource},
      {"request URL", Printable(Redacted(r.RequestURL())), "server URL + /api/notify"},
      {"CAS URL", shown(Redacted(r.casURL)), r.casURLSource},
      {"user", shown(r.user), r.userSource},
      {"platform ID", shown(r.platformID), r.platformIDSource},
  };
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.value.size());
  for (const Row& row : rows) {
    std::printf("%-16s %-*s  %s\n", row.name, static_cast<int>(width), row.value.c_str(),
                Printable(row.source).c_str());
  }
  std::fflush(stdout);
  return Verdict(r);
}

}  // namespace omninotify
