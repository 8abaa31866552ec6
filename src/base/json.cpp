#include "base/json.h"

#include <fmt/format.h>

#include <cstdint>

namespace lxu {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, std::uint32_t& rune) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  std::size_t n;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = at(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

// Where `bytes` nest arrays and objects deeper than `max_depth`: the offset of the bracket that
// goes one level too deep, or npos. Brackets inside strings do not count.
std::size_t TooDeepAt(std::string_view bytes, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, const SerializeOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped_byte = [&out](unsigned char c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (options.escape_html) {
            escaped_byte(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            escaped_byte(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    const std::size_t n = Utf8SequenceLength(text, i, rune);
    if (n == 0) {
      if (options.replace_invalid_utf8) {
        out += "\\ufffd";
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace lxu

namespace lxu::json_detail {

Error Parse(std::string_view bytes, Json& out) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(3);
  // Only one mark is dropped; the parser would silently skip a second one.
  if (bytes.starts_with(kByteOrderMark)) return Error("invalid character U+FEFF looking for beginning of value");
  // A NUL byte is never valid JSON, but the parser would take it for the end of the input.
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    return Error(fmt::format("invalid character '\\x00' at offset {}", nul));
  }
  // Each level costs the parser a node and a stack entry: 16 MiB of "[" would take over a gigabyte
  // before any rule of the record is checked. No record of this system comes near the limit.
  if (const size_t at = TooDeepAt(bytes, kMaxJsonDepth); at != std::string_view::npos) {
    return Error(fmt::format("nesting deeper than {} levels at offset {}", kMaxJsonDepth, at));
  }
  try {
    out = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return {};
}

bool KeysEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error TypeError(const Json& value, std::string_view field, std::string_view type) {
  const char* kind = value.type_name();
  if (value.is_number()) kind = "number";
  if (field.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kind, type));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, field, type));
}

Error WrapDecodeError(Error cause) { return Error::Wrap("failed to deserialize JSON: ", std::move(cause)); }

}  // namespace lxu::json_detail
