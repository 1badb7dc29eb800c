#pragma once

// The API's OpenAPI 3.1 document: the information block, one operation per route of the
// route table, the schemas of the bodies and the bearer scheme.

#include "api/types.h"

namespace parlowen::api::server {

struct ApiDoc {
  // The whole document, with the security scheme added by SecurityAddon.
  static types::Json openapi();
};

struct SecurityAddon {
  // Adds the scheme "bearer" under components.securitySchemes (made when missing),
  // replacing one of that name.
  void modify(types::Json& doc) const;
};

}  // namespace parlowen::api::server
