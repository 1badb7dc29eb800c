#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlowen::test {

// A fresh directory under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Creates `file`, and its folders, holding `content`.
void create_file(const std::filesystem::path& file, std::string_view content);

// `n` bytes of a pattern that differs with `seed`: a body whose every range is recognisable.
std::string patterned_bytes(std::size_t n, unsigned seed);

}  // namespace parlowen::test
