/*
 * Turns the times, key ids and base64 texts of a signed release into their fixed spelling and
 * reads times and base64 back strictly. The functions share no state. ParseManifestTime takes only
 * the shape that FormatManifestTime writes, and DecodeBase64 encodes its result again through
 * Base64 to compare it with the input. PublicKeyText joins the KeyId of a key, the hashed key's
 * first bytes passed through Hex, to the key's Base64 text.
 */
#include "model/release_signature.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace lxu {

std::string FormatManifestTime(ManifestTime time) {
  // Floor, not truncation, keeps the clock part non-negative before 1970: -1 ms falls on
  // 1969-12-31 and leaves 23:59:59.999.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::optional<ManifestTime> ParseManifestTime(std::string_view text) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  // With every position checked here, number() below can subtract '0' without checks of its own.
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  // The right digits can still name 2023-02-29, hour 24 or second 60; all are refused, so a leap
  // second does not parse.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return ManifestTime(std::chrono::sys_days(date)) + std::chrono::hours(hours) +
         std::chrono::minutes(minutes) + std::chrono::seconds(seconds) +
         std::chrono::milliseconds(number(20, 3));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside kHex. Byte 0xAF gives "af".
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 input bytes need 9, and the
  // resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const std::string_view body = text.substr(0, text.size() - padding);
  // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked first; an '=' ahead
  // of the padding fails here too.
  const bool valid = std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
  });
  if (!valid) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3 bytes, of which 2 are cut to
  // leave "M". "TR==" yields "M" as well, but encodes back to "TQ==" and is refused.
  out.resize(out.size() - padding);
  // Only the canonical text of these bytes: no second spelling of one signature or key.
  if (Base64(out) != text) return std::nullopt;
  return out;
}

std::string KeyId(std::string_view raw_public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(raw_public_key.data(), raw_public_key.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string PublicKeyText(std::string_view raw_public_key) {
  return KeyId(raw_public_key) + ":" + Base64(raw_public_key);
}

}  // namespace lxu
