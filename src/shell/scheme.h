#pragma once

// The parlowen:// scheme: the program's pages and their files from the UI assets, each page
// with its content security policy.

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "config/context.h"

namespace parlowen::shell {

// Answers one request of the scheme: the asset at its path (the index for "/"), or 404
// "Not Found" for a path without one or a URI of another origin. A page's policy admits
// media from `recordings_origin()`, asked for only when a page is served (empty: none).
void serve_scheme_request(WebKitURISchemeRequest* request, const config::Context& context,
                          const std::function<std::string_view()>& recordings_origin);

}  // namespace parlowen::shell
