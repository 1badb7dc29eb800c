#pragma once

// minisign public keys and signatures, checked with libsodium (Ed25519, BLAKE2b-512).
//
// A public-key file is an untrusted comment line and a key line: base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. A signature file is an untrusted comment line, a
// signature line (base64 of the algorithm, the key id and 64 signature bytes), a line
// "trusted comment: <text>" and the global signature line (base64 of 64 bytes over the
// signature bytes followed by the text). The algorithm "Ed" signs the file itself, "ED" its
// BLAKE2b-512 hash, which a Prehash computes while the file streams by. The updater's key
// setting and a feed's signature are such files as base64 text.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace parlowen::updater::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

enum class Form {
  Legacy,     // "Ed": over the file itself
  Prehashed,  // "ED": over the file's BLAKE2b-512 hash
};

struct Signature {
  Form form = Form::Prehashed;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

inline constexpr std::size_t kHashBytes = crypto_generichash_BYTES_MAX;  // 64

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

// Standard base64 with padding, and its reading (padding optional, nothing else tolerated).
std::string base64(std::span<const unsigned char> bytes);
Expected<std::string> unbase64(std::string_view text);

// A public-key file's text, and the updater setting (that text in base64).
Expected<PublicKey> parse_public_key(std::string_view file);
Expected<PublicKey> decode_public_key(std::string_view setting);

// A signature file's text, and that text in base64 as a feed gives it.
Expected<Signature> parse_signature(std::string_view file);
Expected<Signature> decode_signature(std::string_view text);

// BLAKE2b-512 of a stream, for the "ED" form.
class Prehash {
 public:
  Prehash();
  void update(std::string_view data);
  std::array<unsigned char, kHashBytes> finish();

 private:
  crypto_generichash_state state_;
};

// Whether `sig` names `key`'s id; the reason when it names another key.
Expected<void> same_key(const PublicKey& key, const Signature& sig);

// Checks that `sig` was made by `key` over `message`: the file itself for the "Ed" form, its
// 64-byte hash for "ED". The key ids must match, and the global signature must verify too.
Expected<void> verify(const PublicKey& key, const Signature& sig, std::span<const unsigned char> message);

}  // namespace parlowen::updater::minisign
