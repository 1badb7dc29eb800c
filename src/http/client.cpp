/*
 * Runs blocking HTTP transfers, one at a time, on a curl handle that the Client keeps between
 * calls. send sets the options, then curl calls back: on_header_line gathers the head, on_body
 * hands it to the caller before the first body bytes, and on_progress checks the stop request and
 * the time limits. The callbacks share one Transfer on send's stack and note there why they ended
 * the transfer, since curl's own code is too general. send then turns that note, or else curl's
 * code, into a Failure. The default CA bundle is shared by the process and read when a Client is
 * created.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <utility>

namespace parlowen::http {

namespace {

std::once_flag g_curl_init;
std::mutex g_default_mutex;
// Read and written only under g_default_mutex.
std::optional<std::filesystem::path> g_default_ca_bundle;

bool iequals(std::string_view a, std::string_view b) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // curl hands over header lines with their line ending, so CR and LF go from the end as well.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be one decimal number that fits 64 bits: " 42 " gives 42, while "42, 42",
// "-1", an empty text or an overflow gives none. A length that cannot be read is thus treated as
// not announced.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// Redirects that curl follows when it is told to.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer's callbacks share.
struct Transfer {
  CURL* curl = nullptr;
  const HeadHandler* on_head = nullptr;
  const DataHandler* on_data = nullptr;
  Head head;              // the head being read; each status line starts a new one
  bool answered = false;  // a final head has ended (not an interim one, not a followed redirect)
  bool head_delivered = false;
  bool follow_redirects = true;
  // Set when the caller ended the transfer, through its stop token or a handler that declined or
  // threw; send reports this ahead of the limits.
  bool stopped = false;
  std::string stop_message;
  std::stop_token stop;
  std::optional<std::chrono::seconds> stall_limit;
  // Starts at the creation of the Transfer, so time spent connecting or waiting for the first
  // header counts towards the stall limit too.
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
  std::optional<Config::LowSpeed> low_speed;
  std::optional<std::uint64_t> max_body;
  std::uint64_t bytes = 0;       // head and body bytes, for the low-speed limit
  std::uint64_t body_bytes = 0;  // body bytes handed on
  // Start of the current low-speed window, and below it the value of `bytes` at that moment; the
  // difference is what the window has moved.
  Clock::time_point window_start = Clock::now();
  std::uint64_t window_bytes = 0;
  Failure::Limit limit = Failure::Limit::None;
  std::string limit_message;

  // Records which limit was hit and returns false, so that a callback can return the result
  // directly: in on_body it becomes 0, a short count that makes curl abort.
  bool over(Failure::Limit which, std::string message) {
    limit = which;
    limit_message = std::move(message);
    return false;
  }

  // The last head read is the final one once the body begins or the transfer ends:
  // curl does not hand on the bodies of interim answers or of redirects it follows.
  bool deliver_head() {
    // Set before the handler runs, so the head is handed on once at most and later header lines
    // are taken as trailers.
    head_delivered = true;
    long code = 0;
    // curl's code replaces the one parsed from the status line unless curl has none.
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) head.status = code;
    head.content_length.reset();
    if (auto cl = head.header("Content-Length")) head.content_length = parse_length(*cl);
    // Only a 2xx answer is held to max_body by its announced length; the head of an error answer
    // still reaches the handler, and its body is measured in on_body.
    if (max_body && head.content_length && *head.content_length > *max_body && head.status >= 200 &&
        head.status < 300) {
      return over(Failure::Limit::TooLarge, "the announced length of " + std::to_string(*head.content_length) +
                                                " bytes is larger than the limit of " + size_text(*max_body));
    }
    return call([&] { return !*on_head || (*on_head)(head); });
  }

  // Runs a caller's handler; false or an exception marks the transfer stopped. Exceptions are
  // caught here because they must not unwind through curl's C frames.
  template <class F>
  bool call(F f) {
    try {
      if (f()) return true;
    } catch (const std::exception& e) {
      stop_message = std::string("callback failed: ") + e.what();
    } catch (...) {
      stop_message = "callback failed";
    }
    stopped = true;
    return false;
  }
};

// Called by curl once for each complete header line. Returning anything other than the byte count
// would abort the transfer, so lines that are skipped still return n.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  t->bytes += n;
  if (t->head_delivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->head = Head{};
    // Parsing starts after the first space: "HTTP/1.1 404 Not Found" leaves "404 Not Found", and
    // from_chars stops after 404. Without a space or digits the status stays 0.
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    long status = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), status);
    t->head.status = status;
    t->answered = false;
    return n;
  }
  // The blank line ends a head. A 302 with a Location is not final while redirects are followed,
  // but one without a Location is, since curl has nowhere to go.
  if (trim(line).empty()) {
    const bool redirect =
        t->follow_redirects && is_followed_redirect(t->head.status) && t->head.header("Location").has_value();
    t->answered = t->head.status >= 200 && !redirect;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Repeated names are kept as separate entries in the order received; Head::header picks among
    // them.
    t->head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

// Checks the limits before handing bytes on, so the data handler never sees a chunk that passes
// one. Returning less than n makes curl end the transfer with a write error, which send explains
// from the Transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  t->bytes += n;
  if (!t->head_delivered && !t->deliver_head()) return 0;
  // For an empty chunk 0 is the full count, not an abort; the head has been delivered by then.
  if (n == 0) return 0;
  // With 10 bytes announced and 8 handed on, a chunk of 4 makes 12 and ends the transfer without
  // any of that chunk being passed on.
  if (const auto& cl = t->head.content_length; cl && t->body_bytes + n > *cl) {
    return t->over(Failure::Limit::TooLarge, "the body is longer than its announced " + std::to_string(*cl) + " bytes");
  }
  if (t->max_body && t->body_bytes + n > *t->max_body) {
    return t->over(Failure::Limit::TooLarge, "the body is larger than " + size_text(*t->max_body));
  }
  t->body_bytes += n;
  if (!t->call([&] { return !*t->on_data || (*t->on_data)(std::string_view(data, n)); })) return 0;
  return n;
}

// "60 s", or "500 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Called by curl often while bytes flow and about once a second while none do.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->stopped = true;
    t->stop_message = "stopped";
    return 1;
  }
  const auto now = Clock::now();
  if (t->stall_limit && now - t->last_byte >= *t->stall_limit) {
    t->stalled = true;
    return 1;
  }
  if (t->low_speed && now - t->window_start >= t->low_speed->window) {
    // The time really elapsed is used, because this call may come well after the window's end: at
    // 1000 bytes per second, 30500 ms ask for 30500 bytes even if the window is 30 s.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->window_start).count();
    const auto floor = t->low_speed->bytes_per_second * static_cast<std::uint64_t>(ms) / 1000;
    if (t->bytes - t->window_bytes < floor) {
      t->over(Failure::Limit::LowSpeed, "the transfer averaged less than " + size_text(t->low_speed->bytes_per_second) +
                                            "/s over " + duration_text(t->low_speed->window));
      return 1;
    }
    // Windows follow one another rather than slide: a fast stretch in one does not make up for a
    // slow one later.
    t->window_start = now;
    t->window_bytes = t->bytes;
  }
  return 0;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && iequals(url.substr(0, scheme.size()), scheme);
}

}  // namespace

// Uses a larger unit only when it divides exactly, so no figure is rounded: 1048576 is "1 MiB",
// 2048 is "2 KiB", 1536 stays "1536 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Reaches only clients created afterwards, since Client::create takes its own copy; none clears
// the default.
void set_default_ca_bundle(std::optional<std::filesystem::path> bundle) {
  std::lock_guard<std::mutex> lk(g_default_mutex);
  g_default_ca_bundle = std::move(bundle);
}

std::optional<std::string> Head::header(std::string_view name) const {
  // Searched from the end, so the last of several headers with the same name wins.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->name, name)) return it->value;
  }
  return std::nullopt;
}

// Keeps curl's types inside this source file. The handle is freed with the Impl.
struct Client::Impl {
  Config config;
  std::unique_ptr<CURL, CurlDeleter> curl;
};

// These members are defined here because destroying a std::unique_ptr<Impl> needs the complete
// Impl.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Expected<Client> Client::create(Config config) {
  CURLcode init_rc = CURLE_OK;
  // curl's global set-up has to be done before any handle exists; call_once also makes threads
  // that create their first clients together wait for it.
  std::call_once(g_curl_init, [&] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init_rc)));

  // A bundle named in the config wins over the process default; with neither, curl keeps its
  // built-in choice.
  if (!config.ca_bundle) {
    std::lock_guard<std::mutex> lk(g_default_mutex);
    config.ca_bundle = g_default_ca_bundle;
  }
  // Opened once as a test, so a wrong path is reported at creation rather than as a TLS error in
  // the first transfer.
  if (config.ca_bundle && !std::ifstream(*config.ca_bundle).good()) {
    return std::unexpected("cannot read CA bundle " + config.ca_bundle->string());
  }

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return std::unexpected(std::string("cannot create a transfer handle"));
  return Client(std::move(impl));
}

// Blocks until the transfer ends, with the handlers running on the calling thread. The Client must
// not be used by two threads at once, as its calls share one handle.
std::expected<Head, Failure> Client::send(const Request& request, const HeadHandler& on_head,
                                          const DataHandler& on_data) {
  CURL* c = impl_->curl.get();
  const Config& cfg = impl_->config;
  // Clears the options of the previous request but keeps open connections for reuse, so every
  // option needed has to be set again below.
  curl_easy_reset(c);

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = c;
  t.on_head = &on_head;
  t.on_data = &on_data;
  t.stop = request.stop;
  t.stall_limit = cfg.stall_limit;
  t.low_speed = cfg.low_speed;
  // A window of zero or less turns the low-speed limit off.
  if (t.low_speed && t.low_speed->window <= std::chrono::milliseconds::zero()) t.low_speed.reset();
  t.max_body = cfg.max_body;
  // With max_redirects 0 a redirect is an ordinary answer: its head and body go to the handlers.
  t.follow_redirects = cfg.max_redirects != 0;

  curl_slist* header_list = nullptr;
  auto add_header = [&](const Header& h) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would instead remove the
    // header.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (auto* l = curl_slist_append(header_list, line.c_str())) header_list = l;
  };
  for (const auto& h : cfg.headers) add_header(h);
  for (const auto& h : request.headers) add_header(h);
  // curl does not copy the list, so it has to live until the transfer is over.
  const std::unique_ptr<curl_slist, SlistDeleter> headers(header_list);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its time-outs, which is not sound in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A secure download stays secure.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  // A proxy's "200 Connection established" is not the answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, cfg.max_redirects);
  // An empty proxy overrides the environment's.
  if (!cfg.proxy_from_environment) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (cfg.total_limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_limit->count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; the option above checks the chain that signed
  // it.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (cfg.ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.ca_bundle->c_str());
  // No time-out, but a peer that vanished is noticed by TCP keep-alive.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  if (!cfg.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    // Tells curl that no body follows. Changing only the method word to HEAD would leave it
    // waiting for the announced bytes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets the body hold zero bytes. POSTFIELDS keeps only the pointer, so the
    // request has to outlive the call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl leaves on_progress uncalled unless this is 0, and with it the stop request, the stall
  // limit and the low-speed limit.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  // errbuf is local while the handle lives on, so the handle must not keep a pointer to it.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK && !t.stopped) {
    // An answer whose body callback never ran, such as one to HEAD, has its head delivered here.
    if (!t.head_delivered && !t.deliver_head())
      return std::unexpected(Failure{Failure::Stage::Stopped, t.stop_message});
    return std::move(t.head);
  }
  if (t.stopped) return std::unexpected(Failure{Failure::Stage::Stopped, t.stop_message});
  // Body once a final head has been read, even if no body byte came; before that, Request.
  const auto stage = t.head_delivered || t.answered ? Failure::Stage::Body : Failure::Stage::Request;
  // Comes before the checks on rc, since curl reports such an end only as a write error or an
  // aborted callback.
  if (t.limit != Failure::Limit::None) return std::unexpected(Failure{stage, t.limit_message, false, t.limit});
  if (rc == CURLE_OPERATION_TIMEDOUT && cfg.total_limit) {
    return std::unexpected(
        Failure{stage, "no complete answer within " + duration_text(*cfg.total_limit), false, Failure::Limit::Total});
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && is_https(request.url)) {
    // A redirect away from https, which is never followed.
    std::string to;
    // The address curl last used is tried first; if that is still https, the Location header of
    // the last head names the target.
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && !is_https(effective))
      to = effective;
    else if (auto location = t.head.header("Location"))
      to = *location;
    if (!to.empty()) {
      return std::unexpected(Failure{stage, "the address is not https: " + to, false, Failure::Limit::NotHttps, to});
    }
  }
  if (t.stalled) {
    // The one failure built here with its flag set to true.
    return std::unexpected(Failure{stage, "no data received for " + std::to_string(t.stall_limit->count()) + " s", true,
                                   Failure::Limit::Stall});
  }
  // libcurl's words where the program has its own.
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return std::unexpected(Failure{stage, "more than " + std::to_string(cfg.max_redirects) + " redirects"});
  }
  if (rc == CURLE_URL_MALFORMAT)
    return std::unexpected(Failure{stage, "the address is not a valid URL: " + request.url});
  // Only where the length was announced; otherwise curl's own message below is used.
  if (rc == CURLE_PARTIAL_FILE && t.head.content_length) {
    return std::unexpected(Failure{stage, "the body ended after " + std::to_string(t.body_bytes) + " of " +
                                              std::to_string(*t.head.content_length) + " bytes"});
  }
  // errbuf holds details of this very failure when curl wrote any; curl_easy_strerror gives just
  // the general text for the code.
  std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return std::unexpected(Failure{stage, std::move(message)});
}

// The views point to string literals and so stay valid; an unlisted status gives an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found"; a status without a phrase, such as 299, gives just "299" with no
// trailing space.
std::string status_text(long status) {
  std::string out = std::to_string(status);
  const auto phrase = reason_phrase(status);
  if (!phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

}  // namespace parlowen::http
