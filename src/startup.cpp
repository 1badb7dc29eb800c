#include "startup.h"

#include "db/connection.h"
#include "db/migrations.h"
#include "db/models.h"
#include "db/settings.h"
#include "db/templates.h"

namespace parlowen::startup {

std::expected<db::Connection, std::string> prepare_database(const std::filesystem::path& data_dir) {
  auto fatal = [](const char* step, const AppError& e) { return std::unexpected(std::string(step) + ": " + e.debug()); };

  auto conn = db::connection::open(data_dir);
  if (!conn) return fatal("failed to open database", conn.error());
  if (auto r = db::migrations::run(*conn); !r) return fatal("failed to run migrations", r.error());
  if (auto r = db::settings::seed_defaults(*conn); !r) return fatal("failed to seed default settings", r.error());
  if (auto r = db::templates::seed_defaults(*conn); !r) return fatal("failed to seed default templates", r.error());
  if (auto r = db::models::seed_registry(*conn); !r) return fatal("failed to seed model registry", r.error());
  return std::move(*conn);
}

}  // namespace parlowen::startup
