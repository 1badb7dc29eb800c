#pragma once

// JSON helpers for the windows and the API: ordered objects, floats in their shortest form,
// a dump that never throws, and checked integer reads. A record's object is written from its
// field list (record.h).

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlowen::json_util {

using Json = nlohmann::ordered_json;

// A 32-bit float as a JSON number in its shortest form (0.1f is 0.1, not 0.10000000149);
// null when it is not finite.
inline Json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  double shortest = v;
  if (ec == std::errc()) (void)std::from_chars(buf, end, shortest);  // not strtod: that one follows LC_NUMERIC
  return shortest;
}

// A 64-bit float as a JSON number; null when it is not finite.
inline Json f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Text for the windows: invalid UTF-8 is replaced, never thrown over.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A list as a JSON array of each item's to_json form (found beside the item's type).
template <class T>
Json array(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

// Checked integer reads of outside input: only a JSON integer in range is read; a
// fraction, an exponent, a boolean, a text or null gives none (nlohmann's get<> would
// wrap or truncate them).
template <class J>
std::optional<std::int64_t> int64_value(const J& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.template get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

template <class J>
std::optional<std::uint16_t> uint16_value(const J& j) {
  auto v = int64_value(j);
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The deepest nesting of arrays and objects that a reader of outside JSON accepts: far beyond
// any document that a client, a page, the engine or a feed sends us, and shallow enough that
// copying or printing a tree (both recursive) never runs out of stack.
inline constexpr int kMaxDepth = 64;

// Outside JSON (a client's body, a page's arguments, the engine's stream, a release feed, a
// stored column) read with its nesting bounded before any tree is built: a deeper document
// is refused like a syntax error. `watch`, when given, sees every parser event as nlohmann's
// callback does. The error is the parser's description of the fault, without its
// "[json.exception...]" tag.
template <class J = nlohmann::json>
Expected<J> parse_bounded(std::string_view text, typename J::parser_callback_t watch = nullptr) {
  struct TooDeep {};
  auto bounded = [&watch](int depth, typename J::parse_event_t event, J& parsed) {
    // `depth` counts the containers around the one that starts.
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= kMaxDepth)
      throw TooDeep{};
    return watch ? watch(depth, event, parsed) : true;
  };
  try {
    return J::parse(text.begin(), text.end(), bounded);
  } catch (const TooDeep&) {
    return std::unexpected("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    // parse_error, and out_of_range for numbers such as 1e999.
    std::string what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what.erase(0, close + 2);
    return std::unexpected(std::move(what));
  }
}

}  // namespace parlowen::json_util
