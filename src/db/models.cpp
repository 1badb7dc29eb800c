/*
 * Holds the built-in list of models and keeps the models table in step with it. Seeding writes
 * what the catalogue knows about a model, while the other functions change what the program learns
 * later: status, file path and selection. A model is matched by its id throughout, so changing an
 * id in the catalogue creates a new row and leaves the old one. Token limits are not columns; they
 * are read out of the metadata JSON when asked for.
 */
#include "db/models.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "json_util.h"

namespace parlowen::db::models {

// Each entry gives id, type, display name, size in bytes, file name and metadata. The metadata
// must stay valid JSON, with max_tokens and context_size as plain non-negative integers, or the
// getters at the end fall back to their defaults. The transcription entries carry neither key.
const CatalogueEntry kCatalogue[8] = {
    {"whisper-tiny-en", "transcription", "Tiny (English)", 75000000, "ggml-tiny.en.bin",
     R"({"tier":"lite","language":"en","description":"Fast, lower accuracy"})"},
    {"whisper-small-en", "transcription", "Small (English)", 466000000, "ggml-small.en.bin",
     R"({"tier":"standard","language":"en","description":"Recommended — good balance of speed and accuracy"})"},
    {"whisper-medium-en", "transcription", "Medium (English)", 1500000000, "ggml-medium.en.bin",
     R"({"tier":"pro","language":"en","description":"Higher accuracy, slower"})"},
    {"whisper-large-v3-turbo-q5", "transcription", "Large v3 Turbo (Multilingual)", 547000000,
     "ggml-large-v3-turbo-q5_0.bin",
     R"({"tier":"multilingual","language":"multi","description":"99+ languages, excellent accuracy"})"},
    {"llama-3.2-3b-q4", "summarization", "Llama 3.2 3B (Lite)", 2000000000, "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
     R"({"tier":"lite","ram":"3.5 GB","description":"Lightweight, fast","context_size":4096,"max_tokens":1024})"},
    {"qwen3-4b-q4", "summarization", "Qwen3 4B (Default)", 2500000000, "Qwen3-4B-Q4_K_M.gguf",
     R"({"tier":"default","ram":"4.5 GB","description":"Recommended — rivals larger models","context_size":8192,"max_tokens":1536})"},
    {"qwen3-8b-q4", "summarization", "Qwen3 8B (Quality)", 5000000000, "Qwen3-8B-Q4_K_M.gguf",
     R"({"tier":"quality","ram":"7-8 GB","description":"Best quality, needs 16GB+ RAM","context_size":8192,"max_tokens":1536})"},
    {"phi-4-mini-q4", "summarization", "Phi-4 Mini (Long Context)", 2500000000, "Phi-4-mini-instruct-Q4_K_M.gguf",
     R"({"tier":"long_context","ram":"4.5 GB","description":"128K context, great for long meetings","context_size":32768,"max_tokens":2048})"},
};

namespace {

constexpr const char* kColumns =
    "SELECT id, model_type, display_name, file_path, file_size_bytes, download_url, sha256_hash, status, "
    "is_selected, metadata\n         FROM models";

std::string select(std::string_view rest) { return std::string(kColumns) + " " + std::string(rest); }

// Positions follow the order in kColumns; a column added in the middle there shifts every later
// index here.
ModelRecord read_model(Row& r) {
  return ModelRecord{r.text(0), r.text(1),     r.text(2), r.opt_text(3), r.opt_int64(4),
                     r.text(5), r.opt_text(6), r.text(7), r.boolean(8),  r.opt_text(9)};
}

// Gives the fallback when the metadata is NULL, does not parse, is not an object, lacks the key or
// holds another kind of value.
std::uint32_t metadata_u32(const ModelRecord& model, const char* key, std::uint32_t fallback) {
  if (!model.metadata) return fallback;
  const auto json = json_util::parse_bounded(*model.metadata);
  if (!json || !json->is_object()) return fallback;
  auto it = json->find(key);
  // The JSON library stores a parsed non-negative integer as unsigned, so 8192 passes, while -1,
  // 8192.0 and "8192" get the fallback.
  if (it == json->end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

// The host comes without scheme or trailing slash, as both are added here. The file name is not
// escaped, so it must already be fit for a URL.
std::string download_url(std::string_view host, std::string_view file_name) {
  return "https://" + std::string(host) + "/" + std::string(file_name);
}

Result<void> seed_registry(Connection& conn) { return seed_registry(conn, build_config::kModelHost); }

Result<void> seed_registry(Connection& conn, std::string_view model_host) {
  // A new id is inserted as 'available' and unselected. For a known id just the address, hash,
  // name and metadata are refreshed, so status, file_path and is_selected survive a restart; a
  // changed model_type or size in the catalogue does not reach an existing row. The comparisons
  // use IS NOT because the hash is seeded as NULL: NULL against NULL counts as equal and writes
  // nothing, while a stored hash against NULL counts as different, where <> would yield NULL and
  // miss it.
  auto st = conn.prepare(
      "INSERT INTO models (id, model_type, display_name, file_size_bytes, download_url, sha256_hash, status, "
      "is_selected, metadata)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'available', 0, ?7)\n             "
      "ON CONFLICT(id) DO UPDATE SET download_url = excluded.download_url, sha256_hash = excluded.sha256_hash, "
      "display_name = excluded.display_name, metadata = excluded.metadata\n             "
      // A row already as seeded is not written: a start must not need free space.
      "WHERE download_url IS NOT excluded.download_url OR sha256_hash IS NOT excluded.sha256_hash "
      "OR display_name IS NOT excluded.display_name OR metadata IS NOT excluded.metadata");
  if (!st) return error::fail(st.error());
  for (const auto& m : kCatalogue) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before bind_all on every round after the first.
    st->reset();
    PW_TRY(bound, st->bind_all(m.id, m.model_type, m.display_name, m.file_size_bytes,
                               download_url(model_host, m.file_name), std::nullopt, m.metadata));
    // An error ends the seeding at this entry; the ones after it are not tried.
    PW_TRY(ran, st->run());
  }
  return {};
}

Result<std::vector<ModelRecord>> get_all(Connection& conn) {
  PW_TRY(st, conn.query(select("ORDER BY model_type, display_name")));
  return st->collect(read_model);
}

Result<std::vector<ModelRecord>> get_by_type(Connection& conn, std::string_view model_type) {
  PW_TRY(st, conn.query(select("WHERE model_type = ?1 ORDER BY display_name"), model_type));
  return st->collect(read_model);
}

// Relies on select_model to keep at most one selected row per type; there is no ORDER BY to choose
// between several.
Result<std::optional<ModelRecord>> get_selected(Connection& conn, std::string_view model_type) {
  PW_TRY(st, conn.query(select("WHERE model_type = ?1 AND is_selected = 1"), model_type));
  return st->first(read_model);
}

Result<std::optional<ModelRecord>> get_by_id(Connection& conn, std::string_view id) {
  PW_TRY(st, conn.query(select("WHERE id = ?1"), id));
  return st->first(read_model);
}

Result<void> select_model(Connection& conn, std::string_view id, std::string_view model_type) {
  // Clearing must come first: in the other order it would also unselect the model just chosen. An
  // id without a row therefore leaves the type with no selection.
  PW_TRY(cleared, conn.execute("UPDATE models SET is_selected = 0 WHERE model_type = ?1", model_type));
  PW_TRY(set, conn.execute("UPDATE models SET is_selected = 1 WHERE id = ?1", id));
  return {};
}

Result<bool> has_ready_model(Connection& conn, std::string_view model_type) {
  PW_TRY(st, conn.query("SELECT COUNT(*) FROM models WHERE model_type = ?1 AND status = 'ready'", model_type));
  // COUNT(*) yields one row even when nothing matches, so no models means 0 and false, not a
  // missing row.
  return st->one([](Row& r) { return r.int64(0) > 0; });
}

Result<void> set_status(Connection& conn, std::string_view id, std::string_view status) {
  PW_TRY(changed, conn.execute("UPDATE models SET status = ?1 WHERE id = ?2", status, id));
  return {};
}

// Leaves the status alone; has_ready_model looks at the status and not at the path, so the two are
// set separately.
Result<void> set_file_path(Connection& conn, std::string_view id, std::string_view file_path) {
  PW_TRY(changed, conn.execute("UPDATE models SET file_path = ?1 WHERE id = ?2", file_path, id));
  return {};
}

// Clears path and selection along with the status, so get_selected cannot return a model that was
// reset.
Result<void> reset_to_available(Connection& conn, std::string_view id) {
  PW_TRY(changed, conn.execute("UPDATE models SET status = ?1, file_path = NULL, is_selected = 0 WHERE id = ?2",
                               status::kAvailable, id));
  return {};
}

Result<std::vector<ModelRecord>> get_downloading(Connection& conn) {
  PW_TRY(st, conn.query(select("WHERE status = ?1 ORDER BY id"), status::kDownloading));
  return st->collect(read_model);
}

// The status is tested in the same UPDATE, so a model that has meanwhile become 'ready' is not put
// back to 'available'. Path and selection stay as they were, unlike in reset_to_available.
Result<std::int64_t> end_interrupted_download(Connection& conn, std::string_view id) {
  return conn.execute("UPDATE models SET status = ?1 WHERE id = ?2 AND status = ?3", status::kAvailable, id,
                      status::kDownloading);
}

// With the catalogue's metadata, qwen3-4b-q4 gives 1536 here and 8192 for the context size;
// whisper-tiny-en has neither key and gives 1024 and 4096.
std::uint32_t get_max_tokens(const ModelRecord& model) { return metadata_u32(model, "max_tokens", 1024); }

std::uint32_t get_context_size(const ModelRecord& model) { return metadata_u32(model, "context_size", 4096); }

}  // namespace parlowen::db::models
