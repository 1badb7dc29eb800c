/*
 * Gives tests a scratch directory that lives as long as its object, and helpers that fill files
 * with known bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace parlowen::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parlowen-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void create_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string patterned_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // With seed 7 the bytes start 7, 138, 18 (269 % 251); the pattern repeats after 251 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

}  // namespace parlowen::test
