/*
 * Reads a file whole into memory and, as a separate step, turns JSON text into a launch record.
 * Neither step needs the other, and they share no state. Failures come back as values: errno is
 * turned into text right after the failing call, and the parser's exceptions are caught here and
 * become an Error.
 */
#include "launch_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "unique_fd.h"

namespace launcher {
namespace {

// Folds only A to Z, whatever the locale, so "PATH" equals "Path" while bytes outside ASCII must
// match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return {{}, Error::Failure("open " + path + ": " + std::strerror(errno))};
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrives before any data is not a failure, so the read is repeated.
      if (errno == EINTR) continue;
      return {{}, Error::Failure("read " + path + ": " + std::strerror(errno))};
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only 0 ends the loop.
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(content), {}};
}

Result<LaunchData> DecodeLaunchData(std::string_view text) {
  // ordered_json keeps the members in file order, so that of two keys differing only in case
  // the later one wins.
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    return {{}, Error::Failure(e.what())};
  }
  if (document.is_null()) return {};  // "null" decodes to an empty record
  if (!document.is_object()) {
    return {
        {},
        Error::Failure(std::string("cannot decode ") + document.type_name() + " into LaunchData")};
  }
  LaunchData data;
  struct Field {
    std::string_view key;
    std::string* target;
  };
  const Field fields[] = {{"Name", &data.Name}, {"Version", &data.Version}, {"Path", &data.Path}};
  for (const auto& member : document.items()) {
    const std::string& key = member.key();
    const auto& value = member.value();
    for (const Field& field : fields) {
      if (!EqualFoldAscii(key, field.key)) continue;
      // One wrong type fails the whole decoding: fields already filled from earlier members are
      // dropped with the local record.
      if (!value.is_string()) {
        return {
            {},
            Error::Failure("cannot decode " + std::string(value.type_name()) +
                           " into field LaunchData." + std::string(field.key) + " of type string")};
      }
      *field.target = value.get_ref<const std::string&>();
    }
  }
  return {std::move(data), {}};
}

}  // namespace launcher
