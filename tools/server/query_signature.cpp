#include "server/query_signature.h"

#include <openssl/crypto.h>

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
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name = PercentDecode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(piece.substr(eq + 1));
    parameters.emplace(std::move(name), std::move(value));
  }
  return parameters;
}

bool SignatureMatches(const std::map<std::string, std::string>& parameters, std::string_view key) {
  const auto sign = parameters.find("sign");
  if (sign == parameters.end()) return false;
  std::map<std::string, std::string> signed_parameters = parameters;
  signed_parameters.erase("sign");
  const std::string expected = CalcSign(key, signed_parameters);
  return sign->second.size() == expected.size() &&
         CRYPTO_memcmp(sign->second.data(), expected.data(), expected.size()) == 0;
}

}  // namespace lxu::server
