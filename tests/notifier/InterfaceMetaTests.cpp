// The interface's static members. This executable holds the interface's own code and none of
// the module's load-time registrations, so each case starts, in a process of its own, with no
// meta-class built and checks that whichever static member runs first builds it once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZORIOmniNotification.h"
#include "objectmodel/ZORDictionary.h"
#include "objectmodel/ZORMetaClass.h"

namespace {

enum class First { MetaObject, ClassId, ClassName };

// Counted rather than ending the run at once, so one child process can report several failed
// checks before its exit status gives the result.
int failures = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

// Runs in the death test's child process and ends it: status 0 when no check failed, else 1. That
// status is how the result reaches the parent, which does not see this process's failure count.
[[noreturn]] void RunFirst(First first) {
  Check(ZORDictionaryFindInterface(IID_ZORIOmniNotification) == nullptr,
        "nothing registered before the first call");
  const GUID* id = nullptr;
  const char* name = nullptr;
  ZORMetaClass* meta = nullptr;
  switch (first) {
    case First::MetaObject:
      meta = ZORIOmniNotification::MetaObject();
      break;
    case First::ClassId:
      id = &ZORIOmniNotification::ClassId();
      break;
    case First::ClassName:
      name = ZORIOmniNotification::ClassName();
      break;
  }
  ZORMetaClass* built = ZORDictionaryFindInterface(IID_ZORIOmniNotification);
  Check(built != nullptr, "the first call registered the meta-class");
  // The checks below dereference the meta-class, so a missing one ends the process here.
  if (built == nullptr) std::_Exit(1);
  if (meta != nullptr) Check(meta == built, "MetaObject gives the registered meta-class");
  if (id != nullptr) Check(id == &built->GetClassId(), "ClassId is the meta-class's identifier");
  // Pointers are compared here, not texts: an equal name stored elsewhere would fail. The text
  // itself is checked further down.
  if (name != nullptr) Check(name == built->GetClassName(), "ClassName is the meta-class's name");

  Check(ZORIOmniNotification::MetaObject() == built, "later MetaObject: same meta-class");
  Check(&ZORIOmniNotification::ClassId() == &built->GetClassId(), "later ClassId: same");
  Check(ZORIOmniNotification::ClassName() == built->GetClassName(), "later ClassName: same");
  Check(ZORDictionaryFindInterfaceByName("ZORIOmniNotification") == built, "found by name");

  Check(built->GetClassId() == IID_ZORIOmniNotification, "identifier");
  Check(std::strcmp(built->GetClassName(), "ZORIOmniNotification") == 0, "class name");
  Check(built->GetBaseMetaClass() == ZORBaseUnknown::MetaObject(), "base meta-class");
  Check(built->GetImplMetaClass() == nullptr, "no implementation meta-class");
  Check(built->GetTypeOfClass() == ZORTypeOfClass_Interface, "an interface");
  Check(
      built->GetFWname() != nullptr && std::strcmp(built->GetFWname(), "ZOROmniNotification") == 0,
      "framework name");
  std::_Exit(failures == 0 ? 0 : 1);
}

class FirstStaticCall : public ::testing::TestWithParam<First> {};

TEST_P(FirstStaticCall, BuildsAndRegistersTheMetaClassOnce) {
  // In this style the child runs the test program anew instead of going on from a fork of the
  // parent, so meta-class state left by an earlier test in the parent cannot reach it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever the child printed; its exit status alone decides.
  EXPECT_EXIT(RunFirst(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EachStatic, FirstStaticCall,
                         ::testing::Values(First::MetaObject, First::ClassId, First::ClassName));

TEST(InterfaceIdentifier, HasItsPublishedValue) {
  // Written out rather than taken from the header, so a change to the declared identifier fails
  // here.
  const GUID expected = {
      0xA3FCAD77, 0xD309, 0x475F, {0x94, 0xC7, 0x0F, 0xFB, 0xA8, 0x4A, 0xB8, 0x5D}};
  EXPECT_TRUE(IID_ZORIOmniNotification == expected);
}

}  // namespace
