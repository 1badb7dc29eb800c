#pragma once

// Files compiled into the program (cmake/embed_files.cmake makes their tables).

#include <span>
#include <string_view>

namespace parlowen::embedded {

struct File {
  std::string_view name;
  std::string_view content_type;
  std::span<const unsigned char> bytes;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The file of exactly that name, or none: names are never paths.
inline const File* find(std::span<const File> files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace parlowen::embedded
