// JSON encoding and decoding of the system's records, with the system's rules: compact output in
// field order; decoding that drops one leading byte-order mark, matches keys exactly and then
// without regard to case, ignores unknown keys, leaves a field unchanged on null, and rejects
// trailing data, values of the wrong type and integers that do not fit the field.
//
// A record takes part by declaring, in its own namespace, a function found by argument lookup:
//   constexpr auto JsonFieldsOf(std::type_identity<UpdateFile>) {
//     return std::tuple{lxu::JsonField{"name", &UpdateFile::Name}, ...};
//   }
// Supported member types: std::string, bool, integers, enums (as their number), std::vector of a
// supported type, and records.
//
// Decoding refuses input that nests arrays and objects deeper than kMaxJsonDepth before it builds
// anything, so hostile bytes cost memory in proportion to their length, not to their depth.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lxu {

inline constexpr int kMaxJsonDepth = 64;

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::*member;
  // An empty array is left out of the encoding, so that records without the member encode as
  // they did before it existed.
  bool omit_empty = false;
};
template <class T, class M>
JsonField(std::string_view, M T::*) -> JsonField<T, M>;
template <class T, class M>
JsonField(std::string_view, M T::*, bool) -> JsonField<T, M>;

struct SerializeOptions {
  // Write <, > and & as \u003c, \u003e and \u0026 (the socket messages to the host need this).
  bool escape_html = false;
  // Write bytes that are not valid UTF-8 as \ufffd (a log line must stay valid JSON); otherwise
  // they pass through as they are.
  bool replace_invalid_utf8 = false;
};

// Appends `text` as a JSON string: quote, backslash and control characters escaped (\n, \r, \t,
// else \u00XX), U+2028 and U+2029 escaped (they end lines in JavaScript), the rest as `options`
// say.
void AppendJsonString(std::string& out, std::string_view text, const SerializeOptions& options);

namespace json_detail {

using Json = nlohmann::ordered_json;

template <class T>
concept JsonRecord = requires { JsonFieldsOf(std::type_identity<T>{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Parses `bytes` (after dropping one byte-order mark) as exactly one JSON value.
Error Parse(std::string_view bytes, Json& out);
bool KeysEqualFold(std::string_view a, std::string_view b);
Error TypeError(const Json& value, std::string_view field, std::string_view type);

template <class T, class M>
bool OmittedWhenEmpty(const JsonField<T, M>& field, const T& value) {
  if constexpr (IsVector<M>::value) return field.omit_empty && (value.*(field.member)).empty();
  return false;
}

template <class T>
void Encode(std::string& out, const T& value, const SerializeOptions& options) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendJsonString(out, value, options);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      Encode(out, item, options);
    }
    out.push_back(']');
  } else {
    static_assert(JsonRecord<T>, "type is not a JSON record");
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          ((OmittedWhenEmpty(field, value)
                ? void()
                : (out += first ? "" : ",", first = false, AppendJsonString(out, field.key, options),
                   out.push_back(':'), Encode(out, value.*(field.member), options))),
           ...);
        },
        JsonFieldsOf(std::type_identity<T>{}));
    out.push_back('}');
  }
}

template <class T>
Error Decode(const Json& json, T& value, std::string_view field);

template <class T>
Error DecodeRecord(const Json& json, T& value) {
  if (!json.is_object()) return TypeError(json, "", "object");
  const auto fields = JsonFieldsOf(std::type_identity<T>{});
  for (const auto& item : json.items()) {
    // Named references, not a structured binding: clang 14 cannot capture those in the lambdas below.
    const std::string& key = item.key();
    const Json& member_value = item.value();
    // Exact name first, then the first field whose name matches without regard to case.
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t chosen = kNone;
    size_t index = 0;
    std::apply([&](const auto&... field) { ((field.key == key ? (void)(chosen = index) : (void)0, ++index), ...); },
               fields);
    if (chosen == kNone) {
      index = 0;
      std::apply(
          [&](const auto&... field) {
            ((chosen == kNone && KeysEqualFold(field.key, key) ? (void)(chosen = index) : (void)0, ++index), ...);
          },
          fields);
    }
    if (chosen == kNone || member_value.is_null()) continue;
    Error err;
    index = 0;
    std::apply(
        [&](const auto&... field) {
          ((index++ == chosen ? (void)(err = Decode(member_value, value.*(field.member), field.key))
                              : (void)0),
           ...);
        },
        fields);
    if (!err.ok()) return err;
  }
  return {};
}

template <class T>
Error Decode(const Json& json, T& value, std::string_view field) {
  if (json.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return TypeError(json, field, "string");
    value = json.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return TypeError(json, field, "bool");
    value = json.get<bool>();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> number{};
    if (Error err = Decode(json, number, field); !err.ok()) return err;
    value = static_cast<T>(number);
  } else if constexpr (std::is_integral_v<T>) {
    if (json.is_number_integer() && !json.is_number_unsigned()) {
      const auto n = json.get<std::int64_t>();
      if (std::cmp_less(n, std::numeric_limits<T>::min()) || std::cmp_greater(n, std::numeric_limits<T>::max())) {
        return TypeError(json, field, "integer of the machine word");
      }
      value = static_cast<T>(n);
    } else if (json.is_number_unsigned()) {
      const auto n = json.get<std::uint64_t>();
      if (std::cmp_greater(n, std::numeric_limits<T>::max())) {
        return TypeError(json, field, "integer of the machine word");
      }
      value = static_cast<T>(n);
    } else {
      return TypeError(json, field, "integer");
    }
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) return TypeError(json, field, "array");
    T items;
    items.reserve(json.size());
    for (const auto& element : json) {
      typename T::value_type item{};
      if (Error err = Decode(element, item, field); !err.ok()) return err;
      items.push_back(std::move(item));
    }
    value = std::move(items);
  } else {
    static_assert(JsonRecord<T>, "type is not a JSON record");
    return DecodeRecord(json, value);
  }
  return {};
}

Error WrapDecodeError(Error cause);

}  // namespace json_detail

// Encodes a record as compact JSON. On failure logs "error marshalling data: %s" and returns the
// error with no bytes (the records of this system always encode).
template <class T>
Result<std::string> Serialize(const T& value, const SerializeOptions& options = {}) {
  Result<std::string> result;
  json_detail::Encode(result.value, value, options);
  return result;
}

// Decodes one JSON value into a fresh, zero-initialised T. On failure the error reads
// "failed to deserialize JSON: " followed by the parser's text (kept as the cause) and the value
// must not be used. Logs nothing.
template <class T>
Result<T> Deserialize(std::string_view bytes) {
  Result<T> result;
  json_detail::Json json;
  Error err = json_detail::Parse(bytes, json);
  if (err.ok()) err = json_detail::Decode(json, result.value, "");
  if (!err.ok()) result.err = json_detail::WrapDecodeError(std::move(err));
  return result;
}

// As Deserialize, over the first `n` bytes of a reply buffer (n must not exceed its size).
template <class T>
Result<T> ResponseDeserialize(const char* buffer, size_t n) {
  return Deserialize<T>(std::string_view(buffer, n));
}

}  // namespace lxu
