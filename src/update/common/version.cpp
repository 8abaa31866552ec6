/*
 * Splits a version text at its dots into four numbers and answers whether two such texts name the
 * same version. VersionCompare runs parseVersion on each side, and that hands every piece to
 * parseVersionPart. Only a wrong count of pieces is an error; a piece that cannot be read quietly
 * becomes 0.
 */
#include "update/common/version.h"

#include <charconv>
#include <vector>

#include "base/logger.h"

namespace lxu {

template <class Word>
  requires std::same_as<Word, std::int32_t> || std::same_as<Word, std::int64_t>
Word parseVersionPart(const std::string& part) {
  // "^\d+$": one or more ASCII digits and nothing else.
  if (part.empty()) return 0;
  // from_chars takes a leading minus for signed types, so without this loop "-5" would read as -5
  // instead of 0.
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  Word value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, 10);
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

template std::int32_t parseVersionPart<std::int32_t>(const std::string& part);
template std::int64_t parseVersionPart<std::int64_t>(const std::string& part);

Result<app_version> parseVersion(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    // The text after the last dot counts even when empty: "1.2.3.4." gives five pieces and is
    // refused.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 4) return {{}, Errorf("invalid version format: %s", text)};
  return {app_version{parseVersionPart(pieces[0]), parseVersionPart(pieces[1]),
                      parseVersionPart(pieces[2]), parseVersionPart(pieces[3])},
          Error()};
}

bool VersionCompare(const std::string& lhs, const std::string& rhs) {
  auto current = parseVersion(lhs);
  if (!current.ok()) {
    Log().Errorf("error parsing current version: %s", current.err);
    return false;
  }
  auto update = parseVersion(rhs);
  if (!update.ok()) {
    Log().Errorf("error parsing update version: %s", update.err);
    return false;
  }
  return current.value.Equals(update.value);
}

}  // namespace lxu
