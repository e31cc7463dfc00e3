// The console's files, compiled into the server (EmbedFiles.cmake writes their source from
// console/): the server needs nothing beside its program to serve them.
#pragma once

#include <cstddef>
#include <string_view>

namespace zor::devserver {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "console.js"...
  std::string_view content;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace zor::devserver
