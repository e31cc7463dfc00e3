#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ZORSystemTesting.h"
#include "system/QEMSysJSON.h"

namespace {

using Json = nlohmann::ordered_json;

std::string Save(const QEMSysJSONBase& node, bool compact = true, const char* indent = "") {
  ZORUnicodeString out("stale");
  EXPECT_EQ(0, node.SaveAsJSON(out, compact, ZORUnicodeString(indent)));
  return out.ConvertToChar();
}

// The document the notifier builds, with one pair and one value reused for every member and
// element, as it does. Afterwards the sources are changed, which must not reach into it.
void BuildSubscriptionDocument(QEMSysJSONObject& root) {
  QEMSysJSONPair pair;
  QEMSysJSONValue value;

  QEMSysJSONArray users;
  for (const char* user : {"alice", "bob", "carol"}) {
    value.Set(user, false);
    users.Add(value);
  }

  QEMSysJSONObject item;
  pair.Set("type", "SUBSCRIPTION", false);
  item.Add(pair);
  pair.Set("platformID", "onpremise", false);
  item.Add(pair);

  QEMSysJSONObject data;
  pair.Set("TokenID", "tok", false);
  data.Add(pair);
  pair.Set("action", "subscribe", false);
  data.Add(pair);
  value.Set(users);
  pair.Set("UserList", value);
  data.Add(pair);

  value.Set(data);
  pair.Set("data", value);
  item.Add(pair);

  QEMSysJSONArray items;
  value.Set(item);
  items.Add(value);
  value.Set(items);
  pair.Set("items", value);
  root.Set(pair);

  pair.Set("items", "overwritten", false);
  value.Set("overwritten", false);
  users.Add(value);
  data.Add(pair);
}

const char kSubscriptionDocument[] =
    R"({"items":[{"type":"SUBSCRIPTION","platformID":"onpremise","data":{"TokenID":"tok",)"
    R"("action":"subscribe","UserList":["alice","bob","carol"]}}]})";

// Every Add and Set must have kept a copy taken at the call.
TEST(QEMSysJSONTest, NestedDocumentFromReusedPairAndValue) {
  QEMSysJSONObject root;
  BuildSubscriptionDocument(root);
  QEMSysJSONValue document;
  document.Set(root);
  EXPECT_EQ(kSubscriptionDocument, Save(document));
  EXPECT_EQ(kSubscriptionDocument, Save(root));
}

// A document that could not be built whole, wherever memory ran out, is never written: a part
// of it would read as a valid document that says something else.
TEST(QEMSysJSONTest, DocumentThatFailedToBuildPartWayIsNotWritten) {
  int failures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("step " + std::to_string(nth) + " fails");
    ZORSystemTesting_FailJsonAllocation(nth);
    long result = 0;
    ZORUnicodeString out("stale");
    {
      QEMSysJSONObject root;
      BuildSubscriptionDocument(root);
      QEMSysJSONValue document;
      document.Set(root);
      // Copies carry the failure with them.
      const QEMSysJSONValue copy(document);
      QEMSysJSONValue assigned;
      assigned = copy;
      result = assigned.SaveAsJSON(out, true, ZORUnicodeString(""));
    }
    ZORSystemTesting_FailJsonAllocation(0);
    if (result == 0) {
      // Every step passed before the failing one was reached.
      EXPECT_EQ(kSubscriptionDocument, std::string(out.ConvertToChar()));
      break;
    }
    ++failures;
    EXPECT_EQ(-1, result);
    EXPECT_EQ("", std::string(out.ConvertToChar()));
    ASSERT_LT(nth, 1000) << "the document never got written";
  }
  EXPECT_GT(failures, 30);
}

// A value set afresh holds just what it was given, whatever failed in it before.
TEST(QEMSysJSONTest, SetAfterAFailedStepStartsOver) {
  QEMSysJSONValue value;
  ZORSystemTesting_FailJsonAllocation(1);
  value.Set("lost", false);
  ZORSystemTesting_FailJsonAllocation(0);
  ZORUnicodeString out;
  EXPECT_EQ(-1, value.SaveAsJSON(out, true, ZORUnicodeString("")));
  value.Set("kept", false);
  EXPECT_EQ("\"kept\"", Save(value));

  // An array that missed an element stays failed.
  QEMSysJSONArray array;
  ZORSystemTesting_FailJsonAllocation(1);
  array.Add(value);
  ZORSystemTesting_FailJsonAllocation(0);
  array.Add(value);
  EXPECT_EQ(-1, array.SaveAsJSON(out, true, ZORUnicodeString("")));
}

TEST(QEMSysJSONTest, MemberOrderIsInsertionOrderAndRepeatedKeysKeepTheirPlace) {
  QEMSysJSONObject object;
  QEMSysJSONPair pair;
  for (const char* key : {"zeta", "alpha", "mid", "alpha"}) {
    pair.Set(key, key[0] == 'a' ? "second" : "v", false);
    object.Add(pair);
  }
  EXPECT_EQ(R"({"zeta":"v","alpha":"second","mid":"v"})", Save(object));

  pair.Set("only", "1", false);
  object.Set(pair);  // replaces every member
  EXPECT_EQ(R"({"only":"1"})", Save(object));
}

TEST(QEMSysJSONTest, EscapingRoundTrips) {
  const std::string texts[] = {
      "plain",
      "quote \" inside",
      "back\\slash",
      "line\nfeed\ttab\rreturn",
      std::string("control \x01\x1f end"),
      "slash / and DEL \x7f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x94",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    QEMSysJSONPair pair;
    pair.Set(text.c_str(), text.c_str(), false);  // keys are escaped as well
    QEMSysJSONObject object;
    object.Add(pair);
    const std::string written = Save(object);
    EXPECT_EQ(std::string::npos, written.find('\n'));
    const Json parsed = Json::parse(written);
    ASSERT_TRUE(parsed.is_object());
    ASSERT_EQ(1u, parsed.size());
    EXPECT_EQ(text, parsed.begin().key());
    EXPECT_EQ(text, parsed.begin().value().get<std::string>());
  }
}

TEST(QEMSysJSONTest, InvalidUtf8IsReplacedNotThrown) {
  QEMSysJSONValue value;
  value.Set("ok \xff\xfe end \xc3", false);
  QEMSysJSONPair pair;
  pair.Set("bad\x80key", value);
  QEMSysJSONObject object;
  object.Add(pair);
  const std::string written = Save(object);
  const Json parsed = Json::parse(written);  // valid UTF-8 now
  EXPECT_EQ("ok \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd", parsed["bad\xef\xbf\xbdkey"]);

  // The conversion for the wire hands the same bytes over.
  ZORUnicodeString text;
  ASSERT_EQ(0, object.SaveAsJSON(text, true, ZORUnicodeString("")));
  char* utf8 = QEMSysStrToUTF8(text);
  ASSERT_NE(nullptr, utf8);
  EXPECT_EQ(written, utf8);
  std::free(utf8);
}

TEST(QEMSysJSONTest, RawTextIsEmbeddedWhenItParses) {
  QEMSysJSONValue value;
  QEMSysJSONArray array;
  for (const char* raw : {"42", "[1,{\"a\":true}]", "not json", "{\"open\":"}) {
    value.Set(raw, true);
    array.Add(value);
  }
  value.Set(nullptr, false);
  array.Add(value);
  EXPECT_EQ(R"([42,[1,{"a":true}],"not json","{\"open\":",""])", Save(array));
}

// Writing recurses per nesting level: a raw text nested too deeply stays a string instead.
TEST(QEMSysJSONTest, DeeplyNestedRawTextIsKeptAsAString) {
  for (const int depth : {100, 100000}) {
    SCOPED_TRACE(depth);
    const std::string nested = std::string(static_cast<std::size_t>(depth), '[') +
                               std::string(static_cast<std::size_t>(depth), ']');
    QEMSysJSONValue value;
    value.Set(nested.c_str(), true);
    const Json parsed = Json::parse(Save(value));
    EXPECT_EQ(depth == 100, parsed.is_array());
    if (depth != 100) {
      EXPECT_EQ(nested, parsed.get<std::string>());
    }
  }
}

TEST(QEMSysJSONTest, LayoutCompactOrIndented) {
  QEMSysJSONPair pair;
  pair.Set("k", "v", false);
  QEMSysJSONObject object;
  object.Add(pair);
  EXPECT_EQ("{\"k\":\"v\"}", Save(object, true, ""));
  EXPECT_EQ("{\n  \"k\": \"v\"\n}", Save(object, false, ""));
  EXPECT_EQ("{\n    \"k\": \"v\"\n}", Save(object, false, "\t\t\t\t"));
  EXPECT_EQ("{\"k\":\"v\"}", Save(pair));  // a pair on its own: its one-member object
  EXPECT_EQ("[]", Save(QEMSysJSONArray()));
  EXPECT_EQ("{}", Save(QEMSysJSONObject()));
  EXPECT_EQ("null", Save(QEMSysJSONValue()));
}

TEST(QEMSysJSONTest, CopiesAndAssignmentsAreDeep) {
  QEMSysJSONArray array;
  QEMSysJSONValue value;
  value.Set("one", false);
  array.Add(value);

  QEMSysJSONArray copy(array);
  value.Set("two", false);
  copy.Add(value);
  EXPECT_EQ(R"(["one"])", Save(array));
  EXPECT_EQ(R"(["one","two"])", Save(copy));

  QEMSysJSONArray assigned;
  assigned = copy;
  copy.Add(value);
  EXPECT_EQ(R"(["one","two"])", Save(assigned));
  QEMSysJSONArray& alias = assigned;
  assigned = alias;
  EXPECT_EQ(R"(["one","two"])", Save(assigned));

  QEMSysJSONPair pair;
  pair.Set("k", "v", false);
  QEMSysJSONPair pairCopy(pair);
  pair.Set("k2", "v2", false);
  EXPECT_EQ(R"({"k":"v"})", Save(pairCopy));  // the key is copied with the value

  QEMSysJSONValue valueCopy;
  valueCopy = value;
  value.Set("three", false);
  EXPECT_EQ(R"("two")", Save(valueCopy));
}

TEST(QEMSysJSONTest, StrToUTF8CopiesTheText) {
  const ZORUnicodeString text("{\"a\":\"caf\xc3\xa9\"}");
  char* copy = QEMSysStrToUTF8(text);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ(text.ConvertToChar(), copy);
  EXPECT_NE(text.ConvertToChar(), copy);
  std::free(copy);
  char* empty = QEMSysStrToUTF8(ZORUnicodeString());
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty);
  std::free(empty);
}

}  // namespace
