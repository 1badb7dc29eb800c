#pragma once

// The layout of a compiled UI asset set, shared by the build-time generator that writes the
// tables and the program that reads them. No dependencies beyond the standard library.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parlowen::config {

struct EmbeddedFile {
  std::string_view path;      // "/index.html"
  const unsigned char* data;  // Brotli stream
  std::size_t stored_size;    // bytes of the stream
  std::size_t length;         // bytes once decompressed
};

struct EmbeddedPage {
  std::string_view path;
  const std::string_view* hashes;  // hash sources of the page's inline scripts
  std::size_t hash_count;
};

struct EmbeddedAssets {
  const EmbeddedFile* files;  // in path order
  std::size_t file_count;
  const std::int32_t* slots;  // slot -> index into files, or -1
  std::size_t slot_count;     // a power of two
  std::uint64_t seed;         // spreads the paths over the slots without collisions
  const std::string_view* global_hashes;
  std::size_t global_hash_count;
  const EmbeddedPage* pages;
  std::size_t page_count;
};

// The slot hash of a path: FNV-1a over the bytes from a seeded start, then a final mix.
constexpr std::uint64_t asset_path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (const char c : path) {
    h ^= static_cast<std::uint64_t>(static_cast<unsigned char>(c));
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace parlowen::config
