// Text from outside (server answers, notification keys and payloads, URLs, arguments) made safe
// to write to a terminal or a log, by one rule for every line the module and the tools print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zor::text {

// The length of the well-formed UTF-8 sequence that `text` starts with (1 to 4 bytes), or 0
// when its first byte begins none: overlong forms, surrogates, code points beyond U+10FFFF and
// cut sequences are not UTF-8.
std::size_t Utf8SequenceLength(std::string_view text) noexcept;

// True when all of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text) noexcept;

// `text` with nothing in it that a terminal would act on and no way to forge a line: \n, \r
// and \t as such, the other C0 controls and DEL as \xNN, the C1 controls (U+0080 to U+009F,
// whose CSI some terminals take as ESC [) as \uNNNN, and each byte that is not part of
// well-formed UTF-8 as \xNN. Everything else, backslashes and quotes included, stays as it is.
std::string Printable(std::string_view text);

// The same rule for one line of JSON text (as a JSON writer makes it, without indentation), in
// JSON's own escapes, which any JSON reader turns back into the same characters: the controls
// above and DEL as \u00NN; a byte that is not part of well-formed UTF-8, for which JSON has no
// escape, as U+FFFD. A writer escapes the C0 controls inside strings itself, and outside them
// a line of JSON is plain ASCII, so that an escape only ever stands inside a string.
std::string PrintableJson(std::string_view json);

}  // namespace zor::text
