/*
 * Reads minisign keys and signatures from text and checks them with libsodium. The decode
 * functions strip the outer base64 and pass the file text to the parse functions, which check line
 * count, prefixes and exact byte lengths before copying into fixed arrays. For a prehashed
 * signature the caller feeds the file through a Prehash and gives verify the result; for a legacy
 * one verify gets the file's bytes. Failures come back as text that callers extend with their own
 * context.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <vector>

namespace parlowen::updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 the first time, 1 when the library was already started and -1 on failure.
// The static runs it once, even when several threads arrive together.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a small text file, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line, so
  // "a\nb" and "a\nb\n" both give two lines, while an empty line in the middle is kept and counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored with its lowest byte first, so it is printed from the back: the bytes 01 02
  // 03 04 05 06 07 08 give "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(kDigits[*it >> 4]);
    out.push_back(kDigits[*it & 0x0f]);
  }
  return out;
}

std::string base64(std::span<const unsigned char> in) {
  (void)ready();
  // The macro's length includes a terminating NUL: 3 input bytes need 4 characters and give 5.
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Expected<std::string> unbase64(std::string_view text) {
  (void)ready();
  while (text.ends_with('=')) text.remove_suffix(1);
  // Four characters carry three bytes, and the extra 3 cover an incomplete last group: the 99
  // unpadded characters of a 74-byte signature line get 24 * 3 + 3 = 75 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // reports success, so the end must be compared with the end of the text to refuse trailing
  // characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not valid base64"));
  }
  out.resize(len);
  return out;
}

Expected<PublicKey> parse_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("not a minisign public key (a comment line and a key line)"));
  }
  auto raw = unbase64(lines[1]);
  if (!raw) return std::unexpected("its key line is " + raw.error());
  PublicKey key;
  // 2 algorithm bytes, 8 of key id and 32 of key make 42. The exact size is what keeps the copies
  // below, from offsets 2 and 10, within `raw`.
  if (raw->size() != 2 + key.key_id.size() + key.key.size()) {
    return std::unexpected("its key line holds " + std::to_string(raw->size()) + " bytes, not 42");
  }
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("it is not an Ed25519 key"));
  std::copy_n(bytes(*raw) + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes(*raw) + 10, key.key.size(), key.key.begin());
  return key;
}

Expected<PublicKey> decode_public_key(std::string_view setting) {
  auto file = unbase64(setting);
  if (!file) return std::unexpected("the updater key is " + file.error());
  auto key = parse_public_key(*file);
  if (!key) return std::unexpected("the updater key is malformed: " + key.error());
  return key;
}

Expected<Signature> parse_signature(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  }
  Signature sig;
  auto raw = unbase64(lines[1]);
  if (!raw) return std::unexpected("the signature line is " + raw.error());
  // 2 + 8 + 64 = 74 bytes, laid out like the key line with the signature in place of the key.
  if (raw->size() != 2 + sig.key_id.size() + sig.signature.size()) {
    return std::unexpected("the signature line holds " + std::to_string(raw->size()) + " bytes, not 74");
  }
  const auto algorithm = raw->substr(0, 2);
  if (algorithm == "Ed")
    sig.form = Form::Legacy;
  else if (algorithm == "ED")
    sig.form = Form::Prehashed;
  else
    return std::unexpected("unsupported signature algorithm \"" + algorithm + "\"");
  std::copy_n(bytes(*raw) + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(bytes(*raw) + 10, sig.signature.size(), sig.signature.begin());
  // Kept without its prefix, since the global signature covers only the text after "trusted
  // comment: ".
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = unbase64(lines[3]);
  if (!global) return std::unexpected("the global signature is " + global.error());
  if (global->size() != sig.global_signature.size()) {
    return std::unexpected("the global signature holds " + std::to_string(global->size()) + " bytes, not 64");
  }
  std::copy_n(bytes(*global), sig.global_signature.size(), sig.global_signature.begin());
  return sig;
}

Expected<Signature> decode_signature(std::string_view text) {
  auto file = unbase64(text);
  if (!file) return std::unexpected("the signature is " + file.error());
  return parse_signature(*file);
}

Prehash::Prehash() {
  (void)ready();
  // No key is mixed in, and the 64-byte length given here must be the one finish asks for, because
  // BLAKE2b takes the output length into the hash.
  crypto_generichash_init(&state_, nullptr, 0, kHashBytes);
}

void Prehash::update(std::string_view data) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Ends the hash: call it once, after the last update.
std::array<unsigned char, kHashBytes> Prehash::finish() {
  std::array<unsigned char, kHashBytes> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

// Needs no file data, so the installer also calls it before downloading, to fail early on a
// foreign key.
Expected<void> same_key(const PublicKey& key, const Signature& sig) {
  if (sig.key_id == key.key_id) return {};
  return std::unexpected("the update is signed with key " + key_id_text(sig.key_id) + ", not with the configured key " +
                         key_id_text(key.key_id));
}

Expected<void> verify(const PublicKey& key, const Signature& sig, std::span<const unsigned char> message) {
  if (!ready()) return std::unexpected(std::string("the signature library cannot start"));
  if (auto same = same_key(key, sig); !same) return same;
  // A prehashed signature covers the 64-byte hash, so a message of another length cannot be what
  // was signed.
  if (sig.form == Form::Prehashed && message.size() != kHashBytes) {
    return std::unexpected(std::string("the file's hash is missing"));
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  // The second signature covers the first one's bytes followed by the comment, which ties the
  // comment to this file's signature. For "parlowen 1.6.0 linux-x86_64" that is 64 + 27 = 91
  // bytes.
  std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

}  // namespace parlowen::updater::minisign
