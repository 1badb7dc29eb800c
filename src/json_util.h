#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

template <class T>
Json optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// A list as a JSON array of each item's to_json form (found beside the item's type).
template <class T>
Json array(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

// An optional 64-bit float; null when absent or not finite.
inline Json optional_f64(const std::optional<double>& v) { return v ? f64(*v) : Json(nullptr); }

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

}  // namespace parlowen::json_util
