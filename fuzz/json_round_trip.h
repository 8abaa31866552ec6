// The checks every JSON decoding target makes on an input that decodes: the record's own encoding
// decodes to the same record, and exactly one leading byte-order mark is dropped.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"

namespace lxu::fuzz {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Decodes `bytes` as T and, when that succeeds, checks the round trip. Returns the first decoding.
template <class T>
Result<T> DecodeAndCheck(std::string_view bytes) {
  Result<T> first = Deserialize<T>(bytes);

  // A mark in front of input that has none is dropped; a second one is not.
  const std::string marked = std::string(kByteOrderMark) + std::string(bytes);
  Result<T> with_mark = Deserialize<T>(marked);
  if (bytes.starts_with(kByteOrderMark)) {
    Check(!with_mark.ok(), "two byte-order marks were accepted");
  } else {
    Check(with_mark.ok() == first.ok(), "a byte-order mark changed whether the input decodes");
  }

  if (!first.ok()) {
    Check(first.err.message().starts_with("failed to deserialize JSON: "),
          "decoding error without its prefix:", first.err.message());
    return first;
  }
  Result<std::string> text = Serialize(first.value);
  Check(text.ok(), "a decoded record does not encode:", text.err.message());
  if (with_mark.ok()) {
    Result<std::string> marked_text = Serialize(with_mark.value);
    Check(marked_text.value == text.value, "a byte-order mark changed the record");
  }
  Result<T> second = Deserialize<T>(text.value);
  Check(second.ok(), "the record's own encoding does not decode:", text.value);
  Result<std::string> again = Serialize(second.value);
  Check(again.value == text.value, "the round trip changed the record:", text.value);
  return first;
}

}  // namespace lxu::fuzz
