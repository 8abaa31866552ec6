// Version numbers: texts of four dot-separated numbers. The update cycle only asks whether two of
// them are the same version; there is no ordering.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace lxu {

struct app_version {
  std::intptr_t Major = 0;
  std::intptr_t Minor = 0;
  std::intptr_t Patch = 0;
  std::intptr_t Build = 0;

  bool Equals(const app_version& other) const {
    return Major == other.Major && Minor == other.Minor && Patch == other.Patch &&
           Build == other.Build;
  }
};

// True exactly when both texts parse and all four parts are equal. A text that does not parse is
// logged at Error, "error parsing current version: %s" for `lhs` (checked first) or "error parsing
// update version: %s" for `rhs`, and gives false.
bool VersionCompare(const std::string& lhs, const std::string& rhs);

// Four pieces split at every "." (nothing trimmed, empty pieces count), each read with
// parseVersionPart. Otherwise the error "invalid version format: <text>".
Result<app_version> parseVersion(const std::string& text);

// A piece of ASCII digits only, read as a decimal integer of `Word` (leading zeros allowed);
// anything else, or a value that does not fit the word, is 0. The machine word by default; both
// widths are built everywhere, so the Windows build's 32-bit rule can be checked on Linux too.
template <class Word = std::intptr_t>
  requires std::same_as<Word, std::int32_t> || std::same_as<Word, std::int64_t>
Word parseVersionPart(const std::string& part);

}  // namespace lxu
