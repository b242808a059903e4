// Typed reading of JSON values: scalars, maps, records, unit-variant enums and
// records chosen by a tag field. Every command reads its arguments through
// these readers, so that the page always receives the same style of error:
//   invalid type: string "x", expected u32
//   missing field `window`
//   unknown variant `CHECK`, expected `check` or `clear_audio`
//
// A type becomes readable by describing its shape next to its declaration,
// found by argument-dependent lookup:
//
//   struct Proxy { std::optional<std::string> url; std::string mode; };
//   constexpr auto json_shape(json::tag<Proxy>) {
//     return json::record("Proxy",
//                         json::field("url", &Proxy::url),
//                         json::field("mode", &Proxy::mode));
//   }
//   auto proxy = json::read<Proxy>(value);
//
// or, for full control, by specialising `json::Reader<T>`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace melvra::core::json {

template <typename T>
using Result = std::expected<T, std::string>;

// ---- error texts --------------------------------------------------------

// What a value is, as error texts name it: `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", `string "x"`, "sequence", "map".
std::string unexpected_text(const nlohmann::json& value);
// A number as "floating point" texts write it: always with a fraction or an
// exponent ("120.0", "0.5", "1e300").
std::string float_text(double value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// ---- readers ------------------------------------------------------------

// Reader<T>::read(const nlohmann::json&) -> Result<T>. Specialise it for a type
// that needs its own rules; records and enums get one from their shape.
template <typename T>
struct Reader;

template <typename T>
Result<T> read(const nlohmann::json& value) {
  return Reader<T>::read(value);
}

// Only `true` and `false`.
template <>
struct Reader<bool> {
  static Result<bool> read(const nlohmann::json& value);
};

// Integers are numbers written without fraction or exponent, within range.
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const nlohmann::json& value);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const nlohmann::json& value);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const nlohmann::json& value);
};

// Any number; integers are converted.
template <>
struct Reader<double> {
  static Result<double> read(const nlohmann::json& value);
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const nlohmann::json& value);
};

// Any value at all, kept as it is.
template <>
struct Reader<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& value) { return value; }
};

// Null is empty; anything else is read as T.
template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = json::read<T>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>{std::move(*inner)};
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto element = json::read<T>(item);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

// A JSON object; entries are read in key order and the first failure ends it.
template <typename T, typename Compare>
struct Reader<std::map<std::string, T, Compare>> {
  static Result<std::map<std::string, T, Compare>> read(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, T, Compare> out;
    for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
      auto entry = json::read<T>(item);
      if (!entry) return std::unexpected(std::move(entry.error()));
      out.insert_or_assign(key, std::move(*entry));
    }
    return out;
  }
};

// ---- shapes -------------------------------------------------------------

// The argument type of `json_shape`, so that lookup finds the shape of T in
// T's own namespace.
template <typename T>
struct tag {};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One field of a record: its name, an optional second name, and the member.
template <typename Rec, typename M>
struct Field {
  using Member = M;
  std::string_view name;
  M Rec::*member;
  std::string_view alias{};

  // Also accepts the field under `other`; giving both names is an error.
  constexpr Field also(std::string_view other) const {
    Field copy = *this;
    copy.alias = other;
    return copy;
  }
  constexpr bool named(std::string_view key) const {
    return key == name || (!alias.empty() && key == alias);
  }
};

template <typename Rec, typename M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member) {
  return {name, member};
}

template <typename Rec, typename... Fields>
struct RecordShape {
  std::string_view name;
  std::tuple<Fields...> fields;
};

// A record: a JSON object of its fields, or a JSON array of them in this
// order. Fields of type std::optional may be absent or null.
template <typename Rec, typename... M>
constexpr RecordShape<Rec, Field<Rec, M>...> record(std::string_view name, Field<Rec, M>... fields) {
  return {name, {fields...}};
}

template <typename E>
struct Unit {
  std::string_view name;
  E value;
};

template <typename E>
constexpr Unit<E> unit(std::string_view name, E value) {
  return {name, value};
}

template <typename E, std::size_t N>
struct EnumShape {
  std::string_view name;
  std::array<Unit<E>, N> units;
};

// An enum of unit variants: the variant's name as a string, or an object with
// exactly that one key and a null value.
template <typename E, typename... Es>
  requires(std::same_as<E, Es> && ...)
constexpr EnumShape<E, 1 + sizeof...(Es)> enumeration(std::string_view name, Unit<E> first, Unit<Es>... rest) {
  return {name, {first, rest...}};
}

template <typename Alt>
struct Alternative {
  using Type = Alt;
  std::string_view name;
};

template <typename Alt>
constexpr Alternative<Alt> alternative(std::string_view name) {
  return {name};
}

template <typename T, typename... Alts>
struct TaggedShape {
  std::string_view name;
  std::string_view tag_field;
  std::tuple<Alts...> alternatives;
};

// A value made from one of several records, chosen by the text of its own
// `tag_field` ("action"): {"action":"add","path":"..."}. In the array form the
// tag comes first and the chosen record's fields follow. Each alternative's
// record must convert to T (a std::variant of them, for instance). The chosen
// record reads the whole object, tag included, so it should not list the tag.
template <typename T, typename... Alts>
constexpr TaggedShape<T, Alternative<Alts>...> tagged(std::string_view name, std::string_view tag_field,
                                                      Alternative<Alts>... alternatives) {
  return {name, tag_field, {alternatives...}};
}

template <typename T>
concept Described = requires { json_shape(tag<T>{}); };

namespace detail {

std::string record_length_text(std::string_view name, std::size_t fields);

// Calls f(element, index) on each element of the tuple in order until one
// returns true; returns whether one did.
template <typename Tuple, typename F>
constexpr bool any_of(const Tuple& tuple, F&& f) {
  return std::apply(
      [&](const auto&... each) {
        std::size_t index = 0;
        return (f(each, index++) || ...);
      },
      tuple);
}

template <typename Rec, typename... Fields>
Result<Rec> read_record(const RecordShape<Rec, Fields...>& shape, const nlohmann::json& value) {
  constexpr std::size_t count = sizeof...(Fields);
  Rec out{};
  std::string error;

  if (value.is_object()) {
    std::array<bool, count> seen{};
    for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
      any_of(shape.fields, [&](const auto& f, std::size_t i) {
        if (!f.named(key)) return false;
        if (seen[i]) {
          error = duplicate_field(f.name);
          return true;
        }
        seen[i] = true;
        auto member = json::read<typename std::decay_t<decltype(f)>::Member>(item);
        if (member) out.*f.member = std::move(*member);
        else error = std::move(member.error());
        return true;
      });
      if (!error.empty()) return std::unexpected(std::move(error));
    }
    any_of(shape.fields, [&](const auto& f, std::size_t i) {
      if (seen[i] || is_optional_v<typename std::decay_t<decltype(f)>::Member>) return false;
      error = missing_field(f.name);
      return true;
    });
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
  }

  if (value.is_array()) {
    const auto& items = value.get_ref<const nlohmann::json::array_t&>();
    any_of(shape.fields, [&](const auto& f, std::size_t i) {
      if (i >= items.size()) {
        error = invalid_length(items.size(), record_length_text(shape.name, count));
        return true;
      }
      auto member = json::read<typename std::decay_t<decltype(f)>::Member>(items[i]);
      if (member) out.*f.member = std::move(*member);
      else error = std::move(member.error());
      return !member.has_value();
    });
    if (!error.empty()) return std::unexpected(std::move(error));
    if (items.size() > count)
      return std::unexpected(invalid_length(items.size(), record_length_text(shape.name, count)));
    return out;
  }

  return std::unexpected(invalid_type(value, std::string("struct ").append(shape.name)));
}

template <typename E, std::size_t N>
Result<E> find_unit(const EnumShape<E, N>& shape, std::string_view name) {
  for (const auto& u : shape.units)
    if (u.name == name) return u.value;
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = shape.units[i].name;
  return std::unexpected(unknown_variant(name, names));
}

template <typename E, std::size_t N>
Result<E> read_enum(const EnumShape<E, N>& shape, const nlohmann::json& value) {
  if (value.is_string()) return find_unit(shape, value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& [key, item] = *value.get_ref<const nlohmann::json::object_t&>().begin();
    auto found = find_unit(shape, key);
    if (found && !item.is_null()) return std::unexpected(invalid_type(item, "unit"));
    return found;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

template <typename T, typename... Alts>
Result<T> read_alternative(const TaggedShape<T, Alts...>& shape, const nlohmann::json& tag_value,
                           const nlohmann::json& body) {
  if (!tag_value.is_string()) return std::unexpected(invalid_type(tag_value, "variant identifier"));
  const auto& name = tag_value.get_ref<const std::string&>();
  std::optional<Result<T>> out;
  any_of(shape.alternatives, [&](const auto& alt, std::size_t) {
    if (alt.name != name) return false;
    auto inner = json::read<typename std::decay_t<decltype(alt)>::Type>(body);
    if (inner) out.emplace(T(std::move(*inner)));
    else out.emplace(std::unexpected(std::move(inner.error())));
    return true;
  });
  if (out) return std::move(*out);
  const std::array<std::string_view, sizeof...(Alts)> names = std::apply(
      [](const auto&... alt) { return std::array<std::string_view, sizeof...(Alts)>{alt.name...}; },
      shape.alternatives);
  return std::unexpected(unknown_variant(name, names));
}

template <typename T, typename... Alts>
Result<T> read_tagged(const TaggedShape<T, Alts...>& shape, const nlohmann::json& value) {
  if (value.is_object()) {
    const auto& object = value.get_ref<const nlohmann::json::object_t&>();
    const auto tag_entry = object.find(shape.tag_field);
    if (tag_entry == object.end()) return std::unexpected(missing_field(shape.tag_field));
    return read_alternative(shape, tag_entry->second, value);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(missing_field(shape.tag_field));
    const nlohmann::json rest(value.begin() + 1, value.end());
    return read_alternative(shape, value.front(), rest);
  }
  return std::unexpected(invalid_type(value, std::string("internally tagged enum ").append(shape.name)));
}

template <typename Rec, typename... Fields>
Result<Rec> read_shape(const RecordShape<Rec, Fields...>& shape, const nlohmann::json& value) {
  return read_record(shape, value);
}
template <typename E, std::size_t N>
Result<E> read_shape(const EnumShape<E, N>& shape, const nlohmann::json& value) {
  return read_enum(shape, value);
}
template <typename T, typename... Alts>
Result<T> read_shape(const TaggedShape<T, Alts...>& shape, const nlohmann::json& value) {
  return read_tagged(shape, value);
}

}  // namespace detail

template <Described T>
struct Reader<T> {
  static Result<T> read(const nlohmann::json& value) {
    return detail::read_shape(json_shape(tag<T>{}), value);
  }
};

}  // namespace melvra::core::json
