/*
 * Parses URLs with libcurl, looks up facility settings, and works out the per-user data and cache
 * folders. Both folder functions go through one helper that asks a UserEnvironment for variables
 * and the password entry, so a caller can pass other lookups than the process's own. The folders
 * are only computed as paths, not created.
 */
#include "config/identity.h"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace parlowen::config {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Any curl error, including a part the URL does not have, becomes nothing. The string is allocated
// by curl, so it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart what) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

Result<std::filesystem::path> user_dir(std::string_view identifier, const UserEnvironment& env, const char* xdg_var,
                                       const char* fallback) {
  // The emptiness test must come before front(), which is undefined on an empty string.
  auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  std::filesystem::path base;
  if (auto xdg = env.env(xdg_var); absolute(xdg)) {
    base = *xdg;
  } else {
    auto home = env.env("HOME");
    if (!absolute(home)) home = env.passwd_home();
    if (!absolute(home)) return error::fail(error::ShellError{"unknown path"});
    // The fallback has to stay relative: joining an absolute path with "/" would replace the home
    // folder.
    base = std::filesystem::path(*home) / fallback;
  }
  return base / std::string(identifier);
}

}  // namespace

Expected<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  // curl needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // The flag admits schemes that curl itself cannot transfer. No default scheme is requested, so
  // text without one fails.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  Url url;
  url.text = part(u.get(), CURLUPART_URL).value_or("");
  url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  url.host = part(u.get(), CURLUPART_HOST).value_or("");
  // The port is set only when the URL writes one; the scheme's default is not filled in.
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint16_t p = 0;
    std::from_chars(port->data(), port->data() + port->size(), p);
    url.port = p;
  }
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return url;
}

// The pointer refers into the map, so it is valid only while that entry exists.
const nlohmann::json* FacilityConfig::get(std::string_view name) const {
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : &it->second;
}

UserEnvironment UserEnvironment::current() {
  return {
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may return -1 when there is no fixed limit, hence the fallback size.
        std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        passwd pw{};
        passwd* found = nullptr;
        // getpwuid_r returns 0 even when the user has no entry, so the result pointer is tested
        // too.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
          return std::nullopt;
        // pw_dir points into the local buffer and must be copied out before returning.
        return std::string(pw.pw_dir);
      },
  };
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier, const UserEnvironment& env) {
  return user_dir(identifier, env, "XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> app_cache_dir(std::string_view identifier, const UserEnvironment& env) {
  return user_dir(identifier, env, "XDG_CACHE_HOME", ".cache");
}

}  // namespace parlowen::config
