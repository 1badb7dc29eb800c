// minisign keys and signatures: Debian's minisign and our libsodium checks agree both ways.
#include <gtest/gtest.h>

#include "build_config.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "updater/minisign.h"

namespace parlowen::test {
namespace {

namespace ms = updater::minisign;

// The span borrows the string's storage, so the string must outlive it and stay unchanged while
// the span is in use.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// What the updater checks: "ED" over the streamed hash, "Ed" over the file itself.
Expected<void> check(const std::string& setting, const std::string& signature_file, const std::string& content) {
  auto key = ms::decode_public_key(setting);
  if (!key) return std::unexpected(key.error());
  // The setting arrives already encoded, but the signature arrives as the plain text of a .minisig
  // file, so it is encoded here into the form decode_signature takes.
  auto sig = ms::decode_signature(base64_text(signature_file));
  if (!sig) return std::unexpected(sig.error());
  if (sig->form == ms::Form::Legacy) return ms::verify(*key, *sig, bytes_of(content));
  // 300'000 bytes go in as 300 updates. substr shortens the last piece when the size is no
  // multiple of 1000, and empty content makes no update at all.
  ms::Prehash hash;
  // In pieces, as the download delivers them.
  for (std::size_t at = 0; at < content.size(); at += 1000) hash.update(std::string_view(content).substr(at, 1000));
  const auto digest = hash.finish();
  return ms::verify(*key, *sig, digest);
}

// One direction of the agreement: the minisign tool makes the key and signs, and our code parses
// and verifies.
TEST(Minisign, SignaturesOfMinisignVerifyInBothForms) {
  TempDir dir;
  const auto key = MinisignKey::generate(dir.path());
  const auto content = patterned_bytes(300'000, 7);
  create_file(dir / "update.tar.gz", content);
  for (const bool legacy : {false, true}) {
    const auto signature = key.sign(dir / "update.tar.gz", legacy);
    // The plain text is parsed directly here, while check() below takes the same text through
    // base64 and decode_signature, so both entry points are covered.
    auto sig = ms::parse_signature(signature);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->form, legacy ? ms::Form::Legacy : ms::Form::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "parlowen 1.6.0 linux-x86_64");
    auto checked = check(key.setting(), signature, content);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a result that holds a value.
    EXPECT_TRUE(checked) << (legacy ? "Ed: " : "ED: ") << checked.error();
  }
  // The setting is what a key file gives: 152 characters for minisign's 114-byte file.
  EXPECT_EQ(key.setting().size(), 152u);
}

TEST(Minisign, KeysAndSignaturesOfLibsodiumPassMinisign) {
  TempDir dir;
  const auto key = SodiumKey::generate();
  create_file(dir / "sodium.pub", key.public_file());
  const auto content = patterned_bytes(100'000, 3);
  create_file(dir / "update.tar.gz", content);
  for (const auto form : {ms::Form::Prehashed, ms::Form::Legacy}) {
    // Each round overwrites the same signature file, so after the loop it holds the Legacy
    // signature.
    create_file(dir / "update.tar.gz.minisig", key.sign(content, form));
    EXPECT_NO_THROW(
        run_tool("minisign", {"-V", "-q", "-p", (dir / "sodium.pub").string(), "-m", (dir / "update.tar.gz").string(),
                              "-x", (dir / "update.tar.gz.minisig").string()}));
    EXPECT_TRUE(check(key.setting(), key.sign(content, form), content));
  }
  // And minisign refuses what it should: a changed file.
  create_file(dir / "update.tar.gz", content + "x");
  // The leftover Legacy signature covers 100'000 bytes, but the file now has 100'001. run_tool
  // reports the tool's refusal by throwing.
  EXPECT_THROW(run_tool("minisign", {"-V", "-q", "-p", (dir / "sodium.pub").string(), "-m",
                                     (dir / "update.tar.gz").string(), "-x", (dir / "update.tar.gz.minisig").string()}),
               std::runtime_error);
}

TEST(Minisign, TheCompiledKeyIsWellFormedAndRefusesTheTestsKeys) {
  auto compiled = ms::decode_public_key(build_config::kUpdaterPubkey);
  ASSERT_TRUE(compiled) << compiled.error();
  // Base64 turns each 3 bytes into 4 characters: 114 / 3 * 4 = 152, with no padding.
  EXPECT_EQ(std::string_view(build_config::kUpdaterPubkey).size(), 152u);

  TempDir dir;
  const auto content = patterned_bytes(10'000, 1);
  create_file(dir / "update.tar.gz", content);
  const auto theirs = MinisignKey::generate(dir.path());
  auto sodium = SodiumKey::generate();
  // The same key id as the compiled key, but another secret key behind it.
  auto impostor = SodiumKey::generate();
  // With equal ids, comparing ids cannot reject these signatures; only the check against the
  // public key can.
  impostor.key_id = compiled->key_id;
  const std::string signatures[] = {theirs.sign(dir / "update.tar.gz"), theirs.sign(dir / "update.tar.gz", true),
                                    sodium.sign(content, ms::Form::Prehashed),
                                    impostor.sign(content, ms::Form::Prehashed),
                                    impostor.sign(content, ms::Form::Legacy)};
  for (const auto& signature : signatures) {
    // Each signature was made over this very content, so the key is what does not match.
    EXPECT_FALSE(check(build_config::kUpdaterPubkey, signature, content)) << signature;
  }
}

}  // namespace
}  // namespace parlowen::test
