/*
 * Turns one request of the scheme into one response. The path picks the asset, the asset's
 * presence picks the status, and the path's ending picks the content type. Both outcomes run
 * through the same code to the end, so a miss is answered as a short text body and not left
 * hanging.
 */
#include "shell/scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>

#include "config/security.h"
#include "shell/navigation.h"

namespace parlowen::shell {

namespace {

// The ending is compared with its case: "/app.js" gives text/javascript, "/app.JS" falls through
// to application/octet-stream.
const char* media_type(std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},          {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, const config::Context& context,
                          const std::function<std::string_view()>& recordings_origin) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The origin is tested before the lookup, so a foreign URI gets the same 404 as a missing asset,
  // even when its path names a real one.
  std::optional<std::string> body = is_app_uri(uri) ? context.assets.get(path) : std::nullopt;

  const int status = body ? 200 : 404;
  if (!body) body.emplace("Not Found");
  const gsize size = body->size();
  // The stream only borrows these bytes and may be read after this function returns, so the string
  // lives on the heap and is deleted with the stream. Its size was taken above because the move
  // empties the body.
  auto* bytes = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(size), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "parlowen-body", bytes,
                         [](gpointer b) { delete static_cast<std::string*>(b); });

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? media_type(path) : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (status == 200 && context.assets.is_page(path)) {
    // The media elements load recordings from the recordings server.
    const auto policy = config::page_policy(context.config.app.security, context.assets, path, recordings_origin());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response keeps its own reference to the stream, so both of ours are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace parlowen::shell
