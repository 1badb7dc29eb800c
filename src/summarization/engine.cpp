#include "summarization/engine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "http/client.h"
#include "json_util.h"
#include "logging.h"
#include "text.h"

namespace parlowen::summarization::engine {

namespace {

constexpr const char* kTarget = "parlowen_lib::summarization::engine";
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

constexpr std::array<std::string_view, 10> kFiller = {
    "Let me know", "Please let me know", "Feel free to", "I hope this",    "If you need",
    "Note:",       "Note that",          "I can ",       "Would you like", "Is there anything",
};

// The length of the longest proper-or-whole start of `tag` that `rest` ends with (0: none).
std::size_t partial_tag_at_end(std::string_view rest, std::string_view tag) {
  for (std::size_t k = std::min(tag.size(), rest.size()); k > 0; --k) {
    if (rest.ends_with(tag.substr(0, k))) return k;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  const auto t = text::trim_unicode(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() + t.size() - s.data()));
}

// The first `limit` bytes of `s`, cut back to the start of a character.
std::string_view head_of(std::string_view s, std::size_t limit) {
  std::size_t n = std::min(limit, s.size());
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

AppError general(std::string_view prefix, std::string_view detail) {
  return AppError::general(std::string(prefix) + std::string(detail));
}

constexpr std::string_view kSendFailed = "Failed to send request to llama-server: ";
constexpr std::string_view kStreamError = "Stream error from llama-server: ";

// The server-sent-event lines of a 2xx answer, fed chunk by chunk.
class EventReader {
 public:
  explicit EventReader(TokenCallback on_token) : filter_(std::move(on_token)) {}

  // False ends the transfer: the stream carried an error.
  bool feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      const std::string_view raw(pending_.data() + start, nl - start);
      start = nl + 1;
      const auto outcome = line(raw);
      if (outcome == Line::Error) return false;
      // Lines behind "[DONE]" wait for the next chunk.
      if (outcome == Line::Done) break;
    }
    pending_.erase(0, start);
    return true;
  }

  bool done() const { return done_; }
  const std::optional<std::string>& error() const { return error_; }
  ThinkFilter& filter() { return filter_; }

 private:
  enum class Line { Next, Done, Error };

  Line line(std::string_view raw) {
    // Most lines are valid; only the others are copied with replacements.
    std::string decoded;
    if (!text::is_valid_utf8(raw)) decoded = text::utf8_lossy(raw);
    const auto trimmed = text::trim_unicode(decoded.empty() ? raw : std::string_view(decoded));
    if (trimmed.size() < 6 || !trimmed.starts_with("data: ")) return Line::Next;
    const auto payload = text::trim_unicode(trimmed.substr(6));
    if (payload == "[DONE]") {
      done_ = true;
      return Line::Done;
    }
    const auto parsed = json_util::parse_bounded(payload);
    if (!parsed || !parsed->is_object()) return Line::Next;
    const auto& json = *parsed;
    if (const auto err = json.find("error"); err != json.end()) {
      const auto message = err->is_object() ? err->find("message") : err->end();
      error_ = message != err->end() && message->is_string() ? message->get<std::string>() : json_util::dump(*err);
      return Line::Error;
    }
    const auto choices = json.find("choices");
    if (choices == json.end() || !choices->is_array() || choices->empty()) return Line::Next;
    const auto& first = (*choices)[0];
    if (!first.is_object()) return Line::Next;
    const auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return Line::Next;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return Line::Next;
    const auto& piece = content->get_ref<const std::string&>();
    if (!piece.empty()) filter_.push(piece);
    return Line::Next;
  }

  ThinkFilter filter_;
  std::string pending_;  // what arrived after the last line feed
  bool done_ = false;
  std::optional<std::string> error_;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

Result<std::string> transfer(std::uint16_t port, const std::string& key, const std::string& body,
                             TokenCallback on_token, Limits limits, std::stop_token stop) {
  http::Config config;
  config.max_redirects = 0;  // a redirect would resend the transcript elsewhere
  config.proxy_from_environment = false;
  config.stall_limit = limits.inactivity;
  auto client = http::Client::create(std::move(config));
  if (!client) return error::fail(general(kSendFailed, client.error()));

  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = body;
  request.stop = std::move(stop);

  std::optional<long> status;
  std::string error_body;
  EventReader reader(std::move(on_token));
  const auto sent = client->send(
      request,
      [&](const http::Head& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        if (!is_success(*status)) {
          error_body.append(chunk);
          return true;
        }
        return reader.feed(chunk);
      });

  const auto limit_text = std::to_string(limits.inactivity.count()) + " s";
  if (!sent) {
    const auto& f = sent.error();
    if (reader.error()) return error::fail(general(kStreamError, *reader.error()));
    if (!status) return error::fail(general(kSendFailed, f.stalled ? "no answer for " + limit_text : f.message));
    if (!is_success(*status)) {
      // The error body could not be read whole.
      return error::fail(AppError::general("llama-server returned error " + http::status_text(*status) + ": "));
    }
    return error::fail(general(kStreamError, f.stalled ? "no data for " + limit_text : f.message));
  }
  if (!is_success(sent->status)) {
    return error::fail(AppError::general("llama-server returned error " + http::status_text(sent->status) + ": " +
                                         text::utf8_lossy(error_body)));
  }
  // A stream closed cleanly midway is still a cut reply.
  if (!reader.done()) return error::fail(general(kStreamError, "the reply ended before [DONE]"));

  const std::string& raw = reader.filter().buffer;
  if (raw.find(kOpen) != std::string::npos) {
    log::debug(kTarget, "Raw LLM output before think-stripping ({} chars): {}", raw.size(),
               error::quoted(head_of(raw, 300)));
  }
  std::string stripped = std::move(reader.filter()).finish();
  std::string result = trim_filler(stripped);
  log::info(kTarget, "Generation complete: {} chars", result.size());
  return result;
}

}  // namespace

void ThinkFilter::push(std::string_view piece) {
  buffer.append(piece);
  auto forward = [&](std::string_view text) {
    if (!text.empty() && on_token) on_token(std::string(text));
  };
  for (;;) {
    const std::string_view rest = std::string_view(buffer).substr(pos);
    if (rest.empty()) return;
    if (in_think) {
      if (const auto i = rest.find(kClose); i != std::string_view::npos) {
        pos += i + kClose.size();
        in_think = false;
        continue;
      }
      pos += rest.size() - partial_tag_at_end(rest, kClose);
      return;
    }
    if (const auto i = rest.find(kOpen); i != std::string_view::npos) {
      forward(rest.substr(0, i));
      pos += i + kOpen.size();
      in_think = true;
      continue;
    }
    const std::size_t keep = partial_tag_at_end(rest, kOpen);
    forward(rest.substr(0, rest.size() - keep));
    pos += rest.size() - keep;
    return;
  }
}

std::string ThinkFilter::finish() && {
  if (!in_think && pos < buffer.size() && on_token) on_token(buffer.substr(pos));
  return strip_think_blocks(buffer);
}

std::string strip_think_blocks(std::string_view text) {
  std::string result;
  std::string_view rest = text;
  for (;;) {
    const auto i = rest.find(kOpen);
    if (i == std::string_view::npos) {
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, i));
    rest.remove_prefix(i + kOpen.size());
    const auto j = rest.find(kClose);
    if (j == std::string_view::npos) break;  // an unclosed block drops everything after it
    rest.remove_prefix(j + kClose.size());
  }
  return std::string(text::trim_unicode(result));
}

std::string trim_filler(std::string_view text) {
  std::string_view current = text;
  for (;;) {
    const std::size_t threshold = current.size() * 7 / 10;
    std::optional<std::size_t> cut;
    for (const auto phrase : kFiller) {
      const auto at = current.rfind(phrase);
      if (at != std::string_view::npos && at > threshold) cut = std::min(cut.value_or(at), at);
    }
    if (!cut) return std::string(text::trim_unicode(current));
    current = trim_end(current.substr(0, *cut));
  }
}

std::string request_body(std::string_view system, std::string_view user, std::uint32_t max_tokens, bool thinking) {
  using json_util::Json;
  Json body = Json::object();
  if (!thinking) {
    Json kwargs = Json::object();
    kwargs["enable_thinking"] = false;
    body["chat_template_kwargs"] = std::move(kwargs);
  }
  body["max_tokens"] = max_tokens;
  Json messages = Json::array();
  for (const auto& [role, content] : {std::pair{"system", system}, std::pair{"user", user}}) {
    Json message = Json::object();
    message["content"] = std::string(content);
    message["role"] = role;
    messages.push_back(std::move(message));
  }
  body["messages"] = std::move(messages);
  body["repeat_penalty"] = 1.1;
  body["stream"] = true;
  body["temperature"] = 0.2;
  return json_util::dump(body);
}

runtime::Task<Result<std::string>> generate_inner(std::uint16_t port, std::string key, std::string system,
                                                  std::string user, std::uint32_t max_tokens, bool thinking,
                                                  TokenCallback on_token, Limits limits) {
  log::info(kTarget, "Sending chat completion request to llama-server on port {} (max_tokens={}, thinking={})", port,
            max_tokens, thinking);
  std::string body = request_body(system, user, max_tokens, thinking);
  // A failing callback costs its piece, never the request.
  TokenCallback safe = [callback = std::move(on_token)](const std::string& piece) {
    if (!callback) return;
    try {
      callback(piece);
    } catch (...) {
    }
  };
  std::optional<std::string> not_started;
  try {
    // A thread of its own: a summary holds its request for minutes, and the blocking pool
    // belongs to transcription.
    auto job = runtime::run_on_thread(
        [port, key = std::move(key), body = std::move(body), safe = std::move(safe), limits](std::stop_token stop) {
          return transfer(port, key, body, safe, limits, std::move(stop));
        });
    auto result = co_await std::move(job);
    co_return result;
  } catch (const std::system_error& e) {
    not_started = e.what();
  }
  co_return error::fail(general(kSendFailed, *not_started));
}

}  // namespace parlowen::summarization::engine
