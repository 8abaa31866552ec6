/*
 * Turns raw query text into decoded parameters and judges them by signature and by age.
 * ParseQuery() splits first and decodes each piece afterwards through PercentDecode(); both checks
 * then work on the resulting map. They keep no state and do not depend on each other, so a caller
 * that wants both has to call both.
 */
#include "server/query_signature.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>

#include "utils/network.h"

namespace lxu::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The index i + 2 must exist, so "%4" at the end is copied as it stands. For "%2B" the digits
    // give 2 * 16 + 11 = 43, a plus sign.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::map<std::string, std::string> parameters;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    // Without a "&" the length is npos and the piece is all that is left.
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "x=1=2" gives x the value "1=2". Decoding comes after the
    // split, so an encoded "&" or "=" stays part of its name or value.
    const size_t eq = piece.find('=');
    std::string name = PercentDecode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(piece.substr(eq + 1));
    // emplace leaves an existing entry alone, which makes the first value count.
    parameters.emplace(std::move(name), std::move(value));
  }
  return parameters;
}

bool SignatureMatches(const std::map<std::string, std::string>& parameters, std::string_view key) {
  const auto sign = parameters.find("sign");
  if (sign == parameters.end()) return false;
  // Works on a copy because the signature does not cover itself.
  std::map<std::string, std::string> signed_parameters = parameters;
  signed_parameters.erase("sign");
  const std::string expected = CalcSign(key, signed_parameters);
  // The sizes are compared first, since CRYPTO_memcmp reads expected.size() bytes from both texts.
  return sign->second.size() == expected.size() &&
         CRYPTO_memcmp(sign->second.data(), expected.data(), expected.size()) == 0;
}

bool TimestampWithinWindow(const std::map<std::string, std::string>& parameters,
                           std::chrono::system_clock::time_point now, std::chrono::seconds window) {
  const auto timestamp = parameters.find("timestamp");
  if (timestamp == parameters.end()) return false;
  const std::string& text = timestamp->second;
  // from_chars alone would take a leading "-".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  std::int64_t sent = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sent);
  // Digits too large for 64 bits end here with an out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  const std::int64_t here =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Both are not negative, so neither difference overflows.
  const std::int64_t apart = sent > here ? sent - here : here - sent;
  // The edge is included: with a window of 300 seconds a distance of 300000 ms passes and 300001
  // ms does not.
  return apart <= std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
}

}  // namespace lxu::server
