#pragma once

// A record's JSON object written from its field list: each field a key and the member it is
// written from, in key order, so the order of the keys is the order of the list:
//
//   Json to_json(const AudioDevice& d) {
//     using record::field;
//     return record::write(d, field("id", &AudioDevice::id), field("name", &AudioDevice::name));
//   }
//
// A member is written by its type: a double as json_util::f64 and a float as json_util::f32
// (null when not finite), an absent optional as null, a type with a `to_json` of its own
// (found beside it) by that, a list as an array of its items, anything else as nlohmann
// writes it. The local API's bodies add a schema name to their list (api/schema.h).

#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>

#include "json_util.h"

namespace parlowen::record {

using Json = json_util::Json;

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member) {
  return {key, member};
}

template <class F>
struct MemberOf;
template <class T, class M>
struct MemberOf<Field<T, M>> {
  using type = M;
};
// The member type of a field.
template <class F>
using member_type = typename MemberOf<std::remove_cvref_t<F>>::type;

// One member's value as written.
template <class M>
Json value(const M& v) {
  if constexpr (std::is_same_v<M, double>) {
    return json_util::f64(v);
  } else if constexpr (std::is_same_v<M, float>) {
    return json_util::f32(v);
  } else if constexpr (requires { to_json(v); }) {
    return to_json(v);
  } else if constexpr (requires { v.has_value(); }) {
    return v ? record::value(*v) : Json(nullptr);
  } else if constexpr (std::ranges::range<M> && !std::is_convertible_v<M, std::string_view>) {
    Json items = Json::array();
    for (const auto& item : v) items.push_back(record::value(item));
    return items;
  } else {
    return Json(v);
  }
}

// The object of `v`'s fields: every key, in the list's order.
template <class T, class... M>
Json write(const T& v, const Field<T, M>&... fields) {
  Json j;
  ((j[fields.key] = record::value(v.*(fields.member))), ...);
  return j;
}

}  // namespace parlowen::record
