/*
 * Renders JSON compactly and writes escaped text as lines, where success needs both the complete
 * write and the flush.
 */
#include "Output.h"

namespace omninotify {

std::string PrintableJson(const nlohmann::ordered_json& value) {
  return zor::text::PrintableJson(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool PrintLine(std::FILE* stream, std::string_view text) {
  const std::string line = Printable(text) + "\n";
  return std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
         std::fflush(stream) == 0;
}

}  // namespace omninotify
