/*
 * Signs and encodes text for a request, each helper depending on nothing but its arguments.
 */
#include "utils/network.h"

#include "utils/hash_wrapper.h"

namespace lxu {

std::string CalcSign(std::string_view key, const std::map<std::string, std::string>& parameters) {
  // std::map orders std::string keys byte by byte (as unsigned char), the order the server uses.
  std::string text;
  // Values "2", "3" and "1" under the names B, a and b join as "231".
  for (const auto& [name, value] : parameters) text += value;
  text += key;
  return hash_wrapper::GetStringMd5(text);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace lxu
