/*
 * Turns an output folder, product and version into the paths of a release, and reads version
 * folders back to find the newest one. The path functions only join strings and neither check
 * names nor touch the disk, so product names must first pass IsSafeProductName and versions
 * IsVersion. VersionNumbers is the one parser of version texts; IsVersion and NewestVersion both
 * rest on it.
 */
#include "publish/release_layout.h"

#include <charconv>
#include <filesystem>
#include <system_error>

namespace lxu::publish {
namespace fs = std::filesystem;

std::string ProductDir(const std::string& out, const std::string& product) {
  // An absolute right-hand operand of / would replace out, so a product like "/abs" must be
  // refused before this.
  return (fs::path(out) / product).string();
}

std::string PackagesDir(const std::string& out, const std::string& product) {
  return (fs::path(out) / product / kPackagesFolder).string();
}

std::string DeltasDir(const std::string& out, const std::string& product) {
  return (fs::path(out) / product / kDeltasFolder).string();
}

std::string ManifestPath(const std::string& out, const std::string& product,
                         const std::string& version) {
  return (fs::path(out) / product / version / kManifestFile).string();
}

std::string LatestPath(const std::string& out, const std::string& product) {
  return (fs::path(out) / product / kLatestFile).string();
}

std::string SignaturePath(const std::string& manifest_path) {
  return manifest_path + std::string(kSignatureSuffix);
}

std::string PackageName(const std::string& file_name, const std::string& md5) {
  return file_name + "-" + md5 + ".zip";
}

std::optional<std::array<std::uint64_t, 4>> VersionNumbers(std::string_view text) {
  std::array<std::uint64_t, 4> numbers{};
  size_t index = 0;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  // Each pass reads one number and then the dot after it; the fourth takes no dot, so "1.2.3.4."
  // stops at its last dot and fails the end check.
  while (index < numbers.size()) {
    const char* digits_end = p;
    while (digits_end != end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    if (digits_end == p) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(p, digits_end, numbers[index]);
    // Only digits reach from_chars, so what fails here is overflow: 18446744073709551615 fits, one
    // more does not.
    if (ec != std::errc() || ptr != digits_end) return std::nullopt;
    p = digits_end;
    ++index;
    if (index < numbers.size()) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return numbers;
}

bool IsVersion(std::string_view text) { return VersionNumbers(text).has_value(); }

bool IsSafeProductName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control characters.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

Result<std::string> NewestVersion(const std::string& out, const std::string& product) {
  Result<std::string> result;
  std::error_code ec;
  fs::directory_iterator it(ProductDir(out, product), ec);
  if (ec) {
    result.err = Error::NotFound("no releases of " + product + ": " + ec.message());
    return result;
  }
  std::optional<std::array<std::uint64_t, 4>> newest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto numbers = VersionNumbers(name);
    if (!numbers || (newest && *numbers <= *newest)) continue;
    std::error_code file_ec;
    if (!fs::is_regular_file(it->path() / kManifestFile, file_ec)) continue;
    newest = numbers;
    result.value = name;
  }
  // A failed increment also ends the loop. The best version so far is then dropped, as a higher
  // one may not have been listed yet.
  if (ec) {
    result.value.clear();
    result.err = Error("cannot list the releases of " + product + ": " + ec.message());
  } else if (!newest) {
    result.err = Error::NotFound("no releases of " + product);
  }
  return result;
}

std::string EncodeUrlSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // '+' is 0x2B, so its halves 2 and 11 give "%2B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace lxu::publish
