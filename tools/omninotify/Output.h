// How omninotify writes its lines. Much of what it prints comes from outside: notifications,
// URLs from the environment and the command line, arguments, server answers. Every line goes
// through Printable (or PrintableJson), so that none of it can move a terminal's cursor, change
// its title, forge a line or hide what follows.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Platform.h"
#include "ZORPrintable.h"

namespace omninotify {

// `text` with every control character and each byte that is not UTF-8 escaped, by the rule
// that the module's own lines follow (ZORPrintable.h).
using zor::text::Printable;

// One line of JSON under the same rule, in JSON's own escapes (zor::text::PrintableJson), which
// any JSON reader turns back into the same text; text that is not UTF-8 is shown with
// replacement characters. No newline at the end.
std::string PrintableJson(const nlohmann::ordered_json& value);

// Printable(text) and a newline, flushed; false when the write failed.
bool PrintLine(std::FILE* stream, std::string_view text);

// WriteWithin (Platform.h) writes text as it is (already printable), for the lines that must not
// hold up a command that is stopping.

}  // namespace omninotify
