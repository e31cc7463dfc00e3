// The module's dynamic symbol table holds its published entries and nothing else of its own; the
// platform's stand-in libraries export their contract, without test hooks or internals.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const zor_test::RunResult run =
      zor_test::RunToEnd({ZOR_NM, "-D", "--defined-only", "-C", library}, {}, 60s);
  if (run.exitCode != 0) {
    ADD_FAILURE() << "nm failed on " << library << ": " << run.err;
    return names;
  }
  std::istringstream lines(run.out);
  std::string text;
  while (std::getline(lines, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // "<address> <type> <name>"; the name may hold blanks ("vtable for X").
    std::size_t first = text.find(' ');
    std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    names.insert(text.substr(second + 1));
  }
  return names;
}

TEST(ModuleExports, AreExactlyThePublishedEntries) {
  const std::set<std::string> published = {
      "ZOROmniNotificationServices::ZOROmniNotificationServices()",
      "ZOROmniNotificationServices::~ZOROmniNotificationServices()",
      "vtable for ZOROmniNotificationServices",
      "ZOROmniNotificationServices::GetOmniNotifierInstance()",
      "ZOROmniNotificationServices::_pNotifierInstance",
      "ZORIOmniNotification::ZORIOmniNotification()",
      "ZORIOmniNotification::ZORIOmniNotification(ZORIOmniNotification const&)",
      "ZORIOmniNotification::ZORIOmniNotification(ZORIOmniNotification&&)",
      "ZORIOmniNotification::~ZORIOmniNotification()",
      "ZORIOmniNotification::operator=(ZORIOmniNotification const&)",
      "ZORIOmniNotification::operator=(ZORIOmniNotification&&)",
      "vtable for ZORIOmniNotification",
      "ZORIOmniNotification::ClassId()",
      "ZORIOmniNotification::ClassName()",
      "ZORIOmniNotification::MetaObject()",
      "ZORIOmniNotification::meta_object",
      "IID_ZORIOmniNotification",
      "TIEZORIOmniNotificationZOROmniNotificationImpl::MetaObject()",
      "CreateTIEZORIOmniNotificationZOROmniNotificationImpl",
      "HALVERN_KPA2_INTERNAL_ZOROmniNotification",
  };
  // Type information of the exported classes may come along with them.
  const std::set<std::string> allowed = {
      "typeinfo for ZORIOmniNotification",
      "typeinfo name for ZORIOmniNotification",
      "typeinfo for ZOROmniNotificationServices",
      "typeinfo name for ZOROmniNotificationServices",
  };

  std::set<std::string> exported = DefinedDynamicSymbols(ZOR_MODULE_PATH);
  ASSERT_FALSE(exported.empty());

  for (const std::string& name : published) {
    EXPECT_EQ(exported.count(name), 1U) << "missing export: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(published.count(name) || allowed.count(name)) << "unexpected export: " << name;
  }
}

// The dispatch library's C entries, and nothing of the C++ library: the module and the dispatch
// library may each carry their own.
TEST(ModuleExports, DispatchLibraryExportsExactlyItsCEntries) {
  const std::set<std::string> entries = {
      "ZORDispatchAddCallback",
      "ZORDispatchRemoveCallback",
      "ZORDispatchWaitForRemovedCallback",
      "ZORDispatchCallbackCount",
      "ZORDispatchCallsInFlight",
      "ZORDispatchInsideCallback",
      "ZORDispatchClear",
      "ZORDispatchDestroyConnectionsAtUnload",
      "ZORDispatchOnSystemNotification",
  };
  EXPECT_EQ(DefinedDynamicSymbols(ZOR_DISPATCH_PATH), entries);
}

// Their hooks are in the test-only builds alone; internal namespaces stay hidden.
TEST(ModuleExports, PlatformLibrariesExportNoTestHookAndNoInternals) {
  for (const char* library : {ZOR_OBJECTMODEL_PATH, ZOR_SYSTEM_PATH}) {
    SCOPED_TRACE(library);
    const std::set<std::string> exported = DefinedDynamicSymbols(library);
    ASSERT_FALSE(exported.empty());
    for (const std::string& name : exported) {
      for (const char* hidden : {"Testing_", "zorsys::", "zor_objectmodel::", "zor::"}) {
        EXPECT_EQ(name.find(hidden), std::string::npos) << "unexpected export: " << name;
      }
    }
  }
  // The test-only build does carry the hooks.
  EXPECT_EQ(DefinedDynamicSymbols(ZOR_SYSTEM_TESTING_PATH)
                .count("ZORSystemTesting_SetCommandLine(int, char const* const*)"),
            1U);
}

}  // namespace
