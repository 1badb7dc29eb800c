#pragma once

#include <cstdint>

#include "db/sqlite.h"

namespace parlowen::db::templates {

struct BuiltIn {
  const char* name;
  const char* slug;
  const char* description;
  const char* system_prompt;
  std::int64_t sort_order;
};

// The four built-in summary templates, in sort order.
extern const BuiltIn kBuiltIns[4];

// Writes the built-in templates, restoring their texts; user templates are not touched.
Result<void> seed_defaults(Connection& conn);

}  // namespace parlowen::db::templates
