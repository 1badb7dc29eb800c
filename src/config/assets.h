#pragma once

// The UI files compiled into the program: each file by path, decompressed, and the script hashes
// that a page's content security policy admits.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.h"

namespace parlowen::config {

// A hash source for the content security policy ("'sha256-…='").
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;
  bool operator==(const CspHash&) const = default;
};

// The UI files compiled into the program, stored Brotli-compressed, with the script hashes
// the page policy admits. A view over constant tables; copying it copies no file.
class AssetSet {
 public:
  explicit AssetSet(const EmbeddedAssets& table) : table_(&table) {}

  // The decompressed bytes of the file at `path` ("/index.html"), or nothing when the set
  // has no such file.
  std::optional<std::string> get(std::string_view path) const;

  // Every file with its stored (still compressed) bytes, in table order.
  std::span<const EmbeddedFile> files() const { return {table_->files, table_->file_count}; }

  // The page's own inline-script hashes followed by the global script hashes; the global
  // ones alone for a path that is not a page.
  std::vector<CspHash> csp_hashes(std::string_view page) const;

  // Whether `path` is one of the set's pages.
  bool is_page(std::string_view path) const;

  // The same compiled table.
  bool operator==(const AssetSet& other) const { return table_ == other.table_; }

 private:
  const EmbeddedFile* find(std::string_view path) const;
  const EmbeddedAssets* table_;
};

}  // namespace parlowen::config
