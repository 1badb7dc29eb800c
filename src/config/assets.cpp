/*
 * Answers path lookups from the compiled asset table without changing it. File reads go through
 * one hash probe and are decompressed anew on each call, while the page queries scan the page
 * list.
 */
#include "config/assets.h"

#include <brotli/decode.h>

namespace parlowen::config {

const EmbeddedFile* AssetSet::find(std::string_view path) const {
  if (table_->file_count == 0) return nullptr;
  // With a power-of-two slot count the mask acts as a modulo: hash 29 with 8 slots gives slot 5.
  const auto slot = asset_path_hash(path, table_->seed) & (table_->slot_count - 1);
  const auto index = table_->slots[slot];
  if (index < 0) return nullptr;
  const EmbeddedFile& f = table_->files[index];
  // An unknown path can hash to an occupied slot, so the full path decides.
  return f.path == path ? &f : nullptr;
}

std::optional<std::string> AssetSet::get(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::nullopt;
  std::string out(f->length, '\0');
  // Passed in as the buffer's capacity, and set by the decoder to the number of bytes written.
  std::size_t decoded = f->length;
  const auto rc =
      BrotliDecoderDecompress(f->stored_size, f->data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // The build checked every stream; a mismatch here means corrupt program data.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != f->length) return std::nullopt;
  return out;
}

bool AssetSet::is_page(std::string_view path) const {
  for (std::size_t i = 0; i < table_->page_count; ++i)
    if (table_->pages[i].path == path) return true;
  return false;
}

std::vector<CspHash> AssetSet::csp_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  for (std::size_t i = 0; i < table_->page_count; ++i) {
    const EmbeddedPage& p = table_->pages[i];
    if (p.path != page) continue;
    for (std::size_t j = 0; j < p.hash_count; ++j) out.push_back({CspHash::Kind::Script, p.hashes[j]});
  }
  for (std::size_t i = 0; i < table_->global_hash_count; ++i)
    out.push_back({CspHash::Kind::Script, table_->global_hashes[i]});
  return out;
}

}  // namespace parlowen::config
