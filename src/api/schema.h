#pragma once

// How an API record is described once: its schema name and its field list (record.h), each
// field a key and the member it is written from, in key order. A record's JSON writer
// (`to_json`) and its OpenAPI schema (`schemas`) both come from that one list; the member's
// type gives the schema kind:
//   std::int64_t        "integer", "int64"      std::int32_t  "integer", "int32"
//   std::uint64_t       "integer", minimum 0    double        "number", "double"
//   std::string         "string"                bool          "boolean"
//   std::optional<X>    X's kind, which may also be null (written as null when absent)
//   a record            a reference to its schema
//   std::vector<record> an array of such references

#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_util.h"
#include "record.h"

namespace parlowen::api::types {

using Json = nlohmann::ordered_json;

using parlowen::record::Field;
using parlowen::record::field;

template <class T, class... M>
struct Description {
  const char* name;
  std::tuple<Field<T, M>...> fields;
};

template <class T, class... M>
constexpr Description<T, M...> record(const char* name, Field<T, M>... fields) {
  return {name, {fields...}};
}

// The description of a record, specialised beside each record; nothing for other types.
template <class T>
inline constexpr auto kRecord = nullptr;

template <class T>
concept RestRecord = !std::is_null_pointer_v<std::remove_cvref_t<decltype(kRecord<T>)>>;

template <RestRecord T>
constexpr const char* schema_name() {
  return kRecord<T>.name;
}

template <RestRecord T>
Json to_json(const T& v);

namespace detail {

// One field's value as written: a record by its field list, a list of records as an array,
// anything else as record.h writes it.
template <class M>
Json value(const M& v) {
  if constexpr (RestRecord<M>) {
    return types::to_json(v);
  } else if constexpr (requires { requires RestRecord<std::ranges::range_value_t<M>>; }) {
    Json items = Json::array();
    for (const auto& item : v) items.push_back(types::to_json(item));
    return items;
  } else {
    return parlowen::record::value(v);
  }
}

using parlowen::record::member_type;

}  // namespace detail

// The record as its JSON object: every key, in the field list's order.
template <RestRecord T>
Json to_json(const T& v) {
  Json j;
  std::apply([&](const auto&... f) { ((j[f.key] = detail::value(v.*(f.member))), ...); }, kRecord<T>.fields);
  return j;
}

// The OpenAPI schema of a record, registered under the record's name.
struct NamedSchema {
  std::string name;
  Json schema;
};

// A record's schema first, then every schema it refers to, directly or through another.
template <RestRecord T>
std::vector<NamedSchema> schemas();

// A schema that the document refers to: its name, and the schemas it brings along.
struct SchemaRef {
  const char* name;
  std::vector<NamedSchema> (*provide)();
};

template <RestRecord T>
constexpr SchemaRef ref() {
  return {schema_name<T>(), &schemas<T>};
}

namespace detail {

Json scalar(const char* type, const char* format = nullptr);
Json reference(const char* name);
// An object schema: `required` lists the fields that may not be null, in field order; the
// properties are sorted by name.
Json object(std::vector<std::pair<const char*, Json>> properties, const std::vector<bool>& nullable);

// A member type's property schema, whether it may be null, and the schemas it brings along.
template <class M>
struct Kind;  // no schema kind for any other member type

struct Plain {
  static constexpr bool nullable = false;
  static void add_referred(std::vector<NamedSchema>&) {}
};
template <>
struct Kind<std::int64_t> : Plain {
  static Json schema() { return scalar("integer", "int64"); }
};
template <>
struct Kind<std::int32_t> : Plain {
  static Json schema() { return scalar("integer", "int32"); }
};
template <>
struct Kind<std::uint64_t> : Plain {
  static Json schema() {
    Json j = scalar("integer");
    j["minimum"] = 0;
    return j;
  }
};
template <>
struct Kind<double> : Plain {
  static Json schema() { return scalar("number", "double"); }
};
template <>
struct Kind<std::string> : Plain {
  static Json schema() { return scalar("string"); }
};
template <>
struct Kind<bool> : Plain {
  static Json schema() { return scalar("boolean"); }
};

template <class X>
struct Kind<std::optional<X>> : Plain {
  static constexpr bool nullable = true;
  static Json schema() {
    Json j = Kind<X>::schema();
    j["type"] = Json::array({j["type"], "null"});
    return j;
  }
};

template <RestRecord R>
struct Kind<R> {
  static constexpr bool nullable = false;
  static Json schema() { return reference(schema_name<R>()); }
  static void add_referred(std::vector<NamedSchema>& out) {
    auto referred = schemas<R>();
    out.insert(out.end(), std::make_move_iterator(referred.begin()), std::make_move_iterator(referred.end()));
  }
};

template <RestRecord R>
struct Kind<std::vector<R>> : Kind<R> {
  static Json schema() {
    Json j;
    j["type"] = "array";
    j["items"] = reference(schema_name<R>());
    return j;
  }
};

}  // namespace detail

template <RestRecord T>
std::vector<NamedSchema> schemas() {
  std::vector<std::pair<const char*, Json>> properties;
  std::vector<bool> nullable;
  std::vector<NamedSchema> referred;
  auto add = [&]<class F>(const F& f) {
    using Kind = detail::Kind<detail::member_type<F>>;
    properties.emplace_back(f.key, Kind::schema());
    nullable.push_back(Kind::nullable);
    Kind::add_referred(referred);
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, kRecord<T>.fields);
  std::vector<NamedSchema> out{{schema_name<T>(), detail::object(std::move(properties), nullable)}};
  out.insert(out.end(), std::make_move_iterator(referred.begin()), std::make_move_iterator(referred.end()));
  return out;
}

}  // namespace parlowen::api::types
