#pragma once

// The `models` table: the model catalogue, the download state and the selection of each model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json_util.h"
#include "record.h"

namespace parlowen::db::models {

// The words stored in `models.status`.
namespace status {
inline constexpr const char* kAvailable = "available";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kError = "error";
}  // namespace status

// One catalogue row with its download state.
struct ModelRecord {
  std::string id;
  std::string model_type;  // "transcription" or "summarization"
  std::string display_name;
  std::optional<std::string> file_path;  // relative to the models directory
  std::optional<std::int64_t> file_size_bytes;
  std::string download_url;
  std::optional<std::string> sha256_hash;
  std::string status;  // available, downloading, ready, error
  bool is_selected = false;
  std::optional<std::string> metadata;  // JSON object text

  bool operator==(const ModelRecord&) const = default;
};

inline json_util::Json to_json(const ModelRecord& m) {
  using record::field;
  return record::write(m, field("id", &ModelRecord::id), field("model_type", &ModelRecord::model_type),
                       field("display_name", &ModelRecord::display_name), field("file_path", &ModelRecord::file_path),
                       field("file_size_bytes", &ModelRecord::file_size_bytes),
                       field("download_url", &ModelRecord::download_url),
                       field("sha256_hash", &ModelRecord::sha256_hash), field("status", &ModelRecord::status),
                       field("is_selected", &ModelRecord::is_selected), field("metadata", &ModelRecord::metadata));
}

struct CatalogueEntry {
  const char* id;
  const char* model_type;
  const char* display_name;
  std::int64_t file_size_bytes;
  const char* file_name;
  const char* metadata;
};

// The downloadable models, in seeding order.
extern const CatalogueEntry kCatalogue[8];

// "https://" + host + "/" + file name.
std::string download_url(std::string_view host, std::string_view file_name);

// Upserts the catalogue with URLs on the build's model host; download state and
// selection of existing rows survive.
Result<void> seed_registry(Connection& conn);
Result<void> seed_registry(Connection& conn, std::string_view model_host);

Result<std::vector<ModelRecord>> get_all(Connection& conn);
Result<std::vector<ModelRecord>> get_by_type(Connection& conn, std::string_view model_type);
Result<std::optional<ModelRecord>> get_selected(Connection& conn, std::string_view model_type);
Result<std::optional<ModelRecord>> get_by_id(Connection& conn, std::string_view id);
// Makes `id` the only selected model of `model_type`; checks neither.
Result<void> select_model(Connection& conn, std::string_view id, std::string_view model_type);
Result<bool> has_ready_model(Connection& conn, std::string_view model_type);

// Writes of a download and of a deletion.
Result<void> set_status(Connection& conn, std::string_view id, std::string_view status);
// `file_path` relative to the models directory.
Result<void> set_file_path(Connection& conn, std::string_view id, std::string_view file_path);
// Back to `available`: no file, not selected.
Result<void> reset_to_available(Connection& conn, std::string_view id);
// Every model in status `downloading`.
Result<std::vector<ModelRecord>> get_downloading(Connection& conn);
// Makes a model that a download left `downloading` `available` again (only while it is
// still `downloading`); answers the number of rows changed.
Result<std::int64_t> end_interrupted_download(Connection& conn, std::string_view id);

// Generation limits from a language model's metadata, with their defaults.
std::uint32_t get_max_tokens(const ModelRecord& model);
std::uint32_t get_context_size(const ModelRecord& model);

}  // namespace parlowen::db::models
