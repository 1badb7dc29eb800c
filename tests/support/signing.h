#pragma once

// Signing for the updater's tests: keys and signatures made with Debian's minisign (the
// reference signer) or with libsodium alone, archives made with the real tar.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.h"
#include "updater/updater.h"

namespace parlowen::test {

// Runs `program` with `args` to its end; answers its standard error, or throws when it fails.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// The whole content of a file ("" when it cannot be read).
std::string file_text(const std::filesystem::path& file);

// A key pair made by `minisign -G -W` (no password) in `dir`.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static MinisignKey generate(const std::filesystem::path& dir, const std::string& name = "key");
  // The updater setting: the public-key file in base64.
  std::string setting() const;
  // The signature file's text: "ED" with `legacy` false, "Ed" (minisign -l) with it true; by
  // default its trusted comment names the release 1.6.0 of this platform, as the release step's.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = updater::trusted_comment("1.6.0")) const;
};

// A key pair made with libsodium alone, written and signed in minisign's formats.
struct SodiumKey {
  updater::minisign::KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static SodiumKey generate();
  std::string public_file() const;
  std::string setting() const;
  std::string sign(std::string_view message, updater::minisign::Form form,
                   const std::string& trusted_comment = updater::trusted_comment("1.6.0")) const;
};

// Base64 of a text (a signature file as a feed carries it).
std::string base64_text(std::string_view text);

// A .tar.gz at `archive` holding `member` (as tar names it) with `content`; a link to
// `link_target` in its place when that is not empty; no member at all when `member` is empty.
void make_archive(const std::filesystem::path& archive, const std::string& member, const std::string& content,
                  const std::string& link_target = {});

}  // namespace parlowen::test
