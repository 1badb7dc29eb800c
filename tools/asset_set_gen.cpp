// Compiles a built UI folder into an asset set: every file Brotli-compressed (quality 11)
// with its length, the SHA-256 hash source of each script under /assets/, each page's
// inline-script hashes, and a perfect-hash table over the paths.
//
//   parlowen_asset_set_gen <ui folder> <symbol> <out.cpp> <out.h>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_table.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/assets/main-1a2b3c4d.js"
  std::string content;
  std::string stored;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "parlowen_asset_set_gen: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const File& f) {
  std::string out(BrotliEncoderMaxCompressedSize(f.content.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.content.size(),
                             reinterpret_cast<const std::uint8_t*>(f.content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("cannot compress " + f.path);
  out.resize(size);
  // Decompress again, as the program will, into a buffer of the stored length.
  std::string back(f.content.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != f.content.size() || back != f.content)
    die("compressed " + f.path + " does not decompress to its content");
  return out;
}

// "'sha256-<base64>'" of the bytes.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

// The contents of the page's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' && low[after] != '\n' &&
        low[after] != '\r' && low[after] != '/') {
      pos = after;
      continue;
    }
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 3)) {
      const char before = tag[s - 1];
      const std::size_t e = s + 3;
      const char next = e < tag.size() ? tag[e] : ' ';
      if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') &&
          (next == '=' || next == ' ' || next == '\t' || next == '\n' || next == '\r'))
        has_src = true;
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <ui folder> <symbol> <out.cpp> <out.h>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string symbol = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) die(root.string() + " is not a folder");

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), root).generic_string();
    f.content = read_file(it->path());
    files.push_back(std::move(f));
  }
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  std::ranges::sort(files, {}, &File::path);

  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> pages;
  for (auto& f : files) {
    f.stored = compress(f);
    if (f.path.starts_with("/assets/") && f.path.ends_with(".js")) global_hashes.push_back(hash_source(f.content));
    if (f.path.ends_with(".html")) {
      auto& list = pages[f.path];
      for (const auto& script : inline_scripts(f.content)) list.push_back(hash_source(script));
    }
  }

  // The smallest seed that puts every path in a slot of its own.
  std::size_t slot_count = 1;
  while (slot_count < files.size() * 2) slot_count *= 2;
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
  for (;; ++seed) {
    slots.assign(slot_count, -1);
    bool ok = true;
    for (std::size_t i = 0; i < files.size() && ok; ++i) {
      auto& s = slots[parlowen::config::asset_path_hash(files[i].path, seed) & (slot_count - 1)];
      if (s >= 0) ok = false;
      s = static_cast<std::int32_t>(i);
    }
    if (ok) break;
    if (seed > 1'000'000) die("no collision-free seed found");
  }

  std::ostringstream cpp;
  cpp << "// Generated from a UI folder; do not edit.\n#include \"config/asset_table.h\"\n\n"
      << "namespace parlowen::ui_assets {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cpp << "constexpr unsigned char kData" << i << "[] = {";
    for (std::size_t j = 0; j < files[i].stored.size(); ++j) {
      if (j % 20 == 0) cpp << "\n   ";
      cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(files[i].stored[j])) << ',';
    }
    cpp << "\n};\n";
  }
  cpp << "\n";
  if (!files.empty()) {
    cpp << "constexpr config::EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      cpp << "    {" << quote(files[i].path) << "sv, kData" << i << ", sizeof kData" << i << ", "
          << files[i].content.size() << "},\n";
    cpp << "};\n";
  }
  cpp << "constexpr std::int32_t kSlots[] = {";
  for (const auto s : slots) cpp << s << ", ";
  cpp << "};\n";
  if (!global_hashes.empty()) {
    cpp << "constexpr std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) cpp << "    " << quote(h) << "sv,\n";
    cpp << "};\n";
  }
  std::size_t p = 0;
  for (const auto& [path, hashes] : pages) {
    if (!hashes.empty()) {
      cpp << "constexpr std::string_view kPageHashes" << p << "[] = {";
      for (const auto& h : hashes) cpp << quote(h) << "sv, ";
      cpp << "};\n";
    }
    ++p;
  }
  if (!pages.empty()) {
    cpp << "constexpr config::EmbeddedPage kPages[] = {\n";
    p = 0;
    for (const auto& [path, hashes] : pages) {
      if (hashes.empty())
        cpp << "    {" << quote(path) << "sv, nullptr, 0},\n";
      else
        cpp << "    {" << quote(path) << "sv, kPageHashes" << p << ", " << hashes.size() << "},\n";
      ++p;
    }
    cpp << "};\n";
  }
  cpp << "\nconstexpr config::EmbeddedAssets kAssets = {\n"
      << "    " << (files.empty() ? "nullptr" : "kFiles") << ", " << files.size() << ",\n"
      << "    kSlots, " << slot_count << ", " << seed << "u,\n"
      << "    " << (global_hashes.empty() ? "nullptr" : "kGlobalHashes") << ", " << global_hashes.size() << ",\n"
      << "    " << (pages.empty() ? "nullptr" : "kPages") << ", " << pages.size() << ",\n};\n\n"
      << "}  // namespace\n\nconst config::EmbeddedAssets& " << symbol << "() { return kAssets; }\n\n"
      << "}  // namespace parlowen::ui_assets\n";

  std::ostringstream h;
  h << "// Generated from a UI folder; do not edit.\n#pragma once\n\n#include \"config/asset_table.h\"\n\n"
    << "namespace parlowen::ui_assets {\n\n// The UI asset set compiled from " << quote(root.filename().string())
    << ".\n"
    << "const config::EmbeddedAssets& " << symbol << "();\n\n}  // namespace parlowen::ui_assets\n";

  auto write = [](const char* path, const std::string& text) {
    // Leave an unchanged file alone, so that what includes it is not rebuilt.
    std::ifstream old(path, std::ios::binary);
    if (old && std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()) == text) return;
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die(std::string("cannot write ") + path);
  };
  write(argv[3], cpp.str());
  write(argv[4], h.str());
  return 0;
}
