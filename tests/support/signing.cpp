/*
 * Makes the keys, signature texts and archives that the updater's tests feed in. Signatures come
 * by two routes that yield the same text format: MinisignKey runs the minisign program and reads
 * back its files, SodiumKey puts the bytes together in memory. Tools run through run_tool, which
 * throws on failure, so its callers carry on without checks.
 */
#include "support/signing.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"
#include "support/temp_dir.h"

namespace parlowen::test {

namespace fs = std::filesystem;
namespace ms = updater::minisign;

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto ran = process::run(process::Command(program, args));
  if (!ran) throw std::runtime_error("cannot run " + program + ": " + ran.error().display());
  if (!ran->status.success()) {
    throw std::runtime_error(program + " failed (" + ran->status.describe() + "): " + ran->stderr_text +
                             ran->stdout_text);
  }
  return ran->stderr_text;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64_text(std::string_view text) {
  return ms::base64({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

MinisignKey MinisignKey::generate(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so nothing prompts; -f replaces an existing pair of the
  // same name.
  run_tool("minisign", {"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  return key;
}

std::string MinisignKey::setting() const { return base64_text(file_text(public_file)); }

std::string MinisignKey::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  // The signature is written beside the signed file, read back and removed, so only its text
  // remains.
  const auto sig = fs::path(file.string() + ".minisig");
  std::vector<std::string> args{"-S",         "-s", secret_file.string(), "-m", file.string(), "-x",
                                sig.string(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run_tool("minisign", args);
  auto text = file_text(sig);
  fs::remove(sig);
  return text;
}

SodiumKey SodiumKey::generate() {
  // sodium_init answers 1 when it has run before, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  SodiumKey key;
  crypto_sign_keypair(key.pk.data(), key.sk.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string SodiumKey::public_file() const {
  // The key line is the tag, the key id and the public key. The tag stays "Ed" for both signature
  // forms; only a signature's own tag changes.
  std::vector<unsigned char> raw{'E', 'd'};
  raw.insert(raw.end(), key_id.begin(), key_id.end());
  raw.insert(raw.end(), pk.begin(), pk.end());
  return "untrusted comment: minisign public key " + ms::key_id_text(key_id) + "\n" + ms::base64(raw) + "\n";
}

std::string SodiumKey::setting() const { return base64_text(public_file()); }

std::string SodiumKey::sign(std::string_view message, ms::Form form, const std::string& trusted_comment) const {
  std::vector<unsigned char> signed_bytes(message.begin(), message.end());
  // The prehashed form signs the digest of the message and is tagged "ED"; the other signs the
  // message itself and is tagged "Ed".
  if (form == ms::Form::Prehashed) {
    ms::Prehash hash;
    hash.update(message);
    const auto digest = hash.finish();
    signed_bytes.assign(digest.begin(), digest.end());
  }
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(), sk.data());
  std::vector<unsigned char> line{'E', static_cast<unsigned char>(form == ms::Form::Prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the bare signature bytes, without tag and key id, followed by the
  // trusted comment without its label. Changing either one invalidates it.
  std::vector<unsigned char> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), sk.data());
  return "untrusted comment: signature from libsodium\n" + ms::base64(line) + "\ntrusted comment: " + trusted_comment +
         "\n" + ms::base64(global) + "\n";
}

void make_archive(const fs::path& archive, const std::string& member, const std::string& content,
                  const std::string& link_target) {
  TempDir staging;
  if (member.empty()) {
    // tar refuses to create an archive when no names are given; an empty name list gives a valid
    // archive without members.
    run_tool("tar", {"-czf", archive.string(), "-T", "/dev/null"});
    return;
  }
  const auto file = staging / "parlowen";
  if (link_target.empty()) {
    create_file(file, content);
  } else {
    fs::create_symlink(link_target, file);
  }
  // -P keeps a leading slash or ".." in member names, which tar would otherwise strip. The f comes
  // last in its group because the archive's path follows it.
  std::vector<std::string> args{"--owner=0",      "--group=0", "--numeric-owner",      "-czPf",
                                archive.string(), "-C",        staging.path().string()};
  // The staged file is always called parlowen and renamed only inside the archive: "../x" gives
  // s,^parlowen$,../x, as the expression. `member` must hold no comma, since that ends the
  // replacement.
  if (member != "parlowen") args.push_back("--transform=s,^parlowen$," + member + ",");
  args.push_back("parlowen");
  run_tool("tar", args);
}

}  // namespace parlowen::test
