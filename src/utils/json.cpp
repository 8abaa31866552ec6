/*
 * Writes strings as JSON text, parses bytes into a Json value and builds the error texts for input
 * that does not fit. Parse deals first with the bytes the parser would quietly accept, then turns
 * the parser's exceptions into a returned Error. Nothing is kept between calls: results go to the
 * caller's `out` or come back as return values.
 */
#include "utils/json.h"

#include <fmt/format.h>

namespace lxu::json_detail {

void AppendString(std::string& out, std::string_view text, const SerializeOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a plain char may be signed: UTF-8 bytes from 0x80 up would then be negative,
    // pass the `c < 0x20` test and be escaped one by one.
    const auto c = static_cast<unsigned char>(text[i]);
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
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in JavaScript; written escaped, like the host's readers expect.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // The loop's own ++i passes the 0xE2; this passes the other two bytes of the sequence.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

Error Parse(std::string_view bytes, Json& out) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(3);
  // Only one mark is dropped; the parser would silently skip a second one.
  if (bytes.starts_with(kByteOrderMark)) return Error("invalid character U+FEFF looking for beginning of value");
  // A NUL byte is never valid JSON, but the parser would take it for the end of the input.
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    // The offset counts from after a dropped byte order mark.
    return Error(fmt::format("invalid character '\\x00' at offset {}", nul));
  }
  try {
    // The parse finishes before the assignment, so a syntax error leaves `out` as it was.
    out = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return {};
}

bool KeysEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A-Z fold; the bytes of non-ASCII letters must match exactly.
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
