#include "utils/file_wrapper.h"

#include <optional>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/replace_file_ops.h"
#include "platform/system_paths.h"
#include "utils/directory_wrapper.h"

namespace lxu::file_wrapper {
namespace {

constexpr char kSeparator = platform::kPathSeparator;
// In the Windows build the backslash separates; it cannot also quote.
constexpr bool kBackslashQuotes = kSeparator != '\\';

Error BadPattern() { return Error("syntax error in pattern"); }

// One UTF-8 character: its code point and length; a byte that starts no valid sequence is
// U+FFFD of length 1.
struct Rune {
  char32_t value;
  size_t size;
};
constexpr char32_t kBadRune = 0xFFFD;

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kBadRune, 1};
  }
  if (s.size() < size) return {kBadRune, 1};
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kBadRune, 1};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kBadRune, 1};
  return {value, size};
}

// One end of a class range at the front of `chunk`, consumed; nullopt when malformed. Something
// must follow it (at least the closing bracket).
std::optional<char32_t> TakeClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (kBackslashQuotes && chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  const Rune r = DecodeRune(chunk);
  if (r.value == kBadRune && r.size == 1) return std::nullopt;
  chunk.remove_prefix(r.size);
  if (chunk.empty()) return std::nullopt;
  return r.value;
}

// Parses the class behind an opening bracket at the front of `chunk` (the bracket already
// consumed), tests `c` against it and consumes it. nullopt when malformed.
std::optional<bool> TakeClass(std::string_view& chunk, char32_t c) {
  bool negated = false;
  if (!chunk.empty() && chunk[0] == '^') {
    negated = true;
    chunk.remove_prefix(1);
  }
  bool matched = false;
  for (int ranges = 0;; ++ranges) {
    if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
      chunk.remove_prefix(1);
      break;
    }
    const auto lo = TakeClassChar(chunk);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (chunk[0] == '-') {
      chunk.remove_prefix(1);
      const auto end = TakeClassChar(chunk);
      if (!end) return std::nullopt;
      hi = *end;
    }
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negated;
}

// Splits off the next piece: the stars in front of it, then the text up to the next star outside
// a class.
struct Piece {
  bool star = false;
  std::string_view chunk;
};
Piece TakePiece(std::string_view& pattern) {
  Piece piece;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    piece.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (kBackslashQuotes && c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  piece.chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return piece;
}

bool Validate(std::string_view pattern) {
  while (!pattern.empty()) {
    std::string_view chunk = TakePiece(pattern).chunk;
    while (!chunk.empty()) {
      const char c = chunk[0];
      chunk.remove_prefix(1);
      if (c == '[') {
        if (!TakeClass(chunk, 0)) return false;
      } else if (kBackslashQuotes && c == '\\') {
        if (chunk.empty()) return false;
        chunk.remove_prefix(1);
      }
    }
  }
  return true;
}

// Matches a piece without stars (validated) at the front of `name`; what is left of the name, or
// nullopt.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view name) {
  while (!chunk.empty()) {
    if (name.empty()) return std::nullopt;
    const char c = chunk[0];
    chunk.remove_prefix(1);
    if (c == '[') {
      const Rune r = DecodeRune(name);
      name.remove_prefix(r.size);
      if (!TakeClass(chunk, r.value).value_or(false)) return std::nullopt;
    } else if (c == '?') {
      if (name[0] == kSeparator) return std::nullopt;
      name.remove_prefix(DecodeRune(name).size);
    } else {
      char literal = c;
      if (kBackslashQuotes && c == '\\') {
        literal = chunk[0];
        chunk.remove_prefix(1);
      }
      if (name[0] != literal) return std::nullopt;
      name.remove_prefix(1);
    }
  }
  return name;
}

bool MatchValid(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Piece piece = TakePiece(pattern);
    if (piece.star && piece.chunk.empty()) return name.find(kSeparator) == std::string_view::npos;
    // The last piece must use up the name; an earlier one may leave the rest to the next.
    if (auto rest = MatchChunk(piece.chunk, name); rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    if (!piece.star) return false;
    // Pieces have a fixed length, so the first place after the star where one fits is the best.
    bool found = false;
    for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
      auto rest = MatchChunk(piece.chunk, name.substr(i + 1));
      if (!rest || (pattern.empty() && !rest->empty())) continue;
      name = *rest;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return name.empty();
}

bool HasPatternCharacters(std::string_view path) {
  return path.find_first_of(kBackslashQuotes ? "*?[\\" : "*?[") != std::string_view::npos;
}

// Adds the names in `directory` that match `pattern`. `follow` allows `directory` itself to be a
// link; read errors give no matches.
void AppendMatches(const std::string& directory, std::string_view pattern, bool follow,
                   std::vector<std::string>& matches) {
  auto info = follow ? platform::Stat(directory) : platform::Lstat(directory);
  if (!info.ok() || info.value.type != platform::FileType::kDirectory) return;
  auto entries = platform::ListDirectory(directory, follow);
  if (!entries.ok()) return;
  for (const platform::DirectoryEntry& entry : entries.value) {
    if (MatchValid(pattern, entry.name)) matches.push_back(directory_wrapper::Join(directory, entry.name));
  }
}

Result<std::vector<std::string>> GlobValid(const std::string& pattern) {
  std::vector<std::string> matches;
  if (!HasPatternCharacters(pattern)) {
    if (platform::Lstat(pattern).ok()) matches.push_back(pattern);
    return {std::move(matches), {}};
  }
  const size_t cut = pattern.find_last_of(kSeparator);
  const std::string_view file = cut == std::string::npos ? std::string_view(pattern)
                                                         : std::string_view(pattern).substr(cut + 1);
  std::string directory = cut == std::string::npos ? "." : cut == 0 ? std::string(1, kSeparator) : pattern.substr(0, cut);
  if (!HasPatternCharacters(directory)) {
    AppendMatches(directory, file, true, matches);
    return {std::move(matches), {}};
  }
  auto directories = GlobValid(directory);
  if (!directories.ok()) return directories;
  for (const std::string& found : directories.value) AppendMatches(found, file, false, matches);
  return {std::move(matches), {}};
}

}  // namespace

void DeleteFileIfExist(const std::string& path) {
  if (Exists(path)) Remove(path).IgnoreError();
}

void DeleteFilesWithExtension(const std::string& directory, const std::string& suffix, bool recursive) {
  auto matches = Glob(directory_wrapper::Join(directory, Sprintf("*%s", suffix)));
  if (!matches.ok()) {
    Log().Error(matches.err.message());
    return;
  }
  for (const std::string& match : matches.value) {
    if (Error err = Remove(match); !err.ok()) {
      Log().Errorf("delete error: %v", err);
    } else {
      Log().Infof("deleted: %s", match);
    }
  }
  if (!recursive) return;
  auto entries = Glob(directory_wrapper::Join(directory, "*/"));
  if (!entries.ok()) {
    Log().Error(entries.err.message());
    return;
  }
  for (const std::string& entry : entries.value) {
    // Only real directories: a link must not lead the clean-up outside the tree.
    auto info = platform::Lstat(entry);
    if (info.ok() && info.value.type == platform::FileType::kDirectory) {
      DeleteFilesWithExtension(entry, suffix, recursive);
    }
  }
}

void EnsureBaseDir(const std::string& path) {
  const std::string directory = directory_wrapper::Dir(path);
  auto info = platform::Stat(directory);
  if (info.ok() || !info.err.IsNotFound()) return;
  if (Error err = platform::CreateDirectories(directory, 0755); !err.ok()) {
    Log().Error(err.message());
    return;
  }
  Log().Infof("directory create completed: %s", directory);
}

Error Remove(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok()) return info.err.IsNotFound() ? Error() : std::move(info.err);
  if (info.value.type == platform::FileType::kDirectory) return {};
  return platform::RemoveFile(path);
}

bool IsReadable(const std::string& path) {
  auto info = platform::Stat(path);
  return info.ok() && info.value.type == platform::FileType::kRegular && (info.value.mode & 0444) != 0;
}

bool IsWritable(const std::string& path) {
  auto info = platform::Stat(path);
  return info.ok() && info.value.type == platform::FileType::kRegular && (info.value.mode & 0222) != 0;
}

bool Exists(const std::string& path) {
  auto info = platform::Lstat(path);
  return info.ok() || !info.err.IsNotFound();
}

bool NotExists(const std::string& path) { return !Exists(path); }

Error ReplaceWhole(const std::string& path, std::string_view bytes, int mode, bool flush) {
  const std::string aside = path + ".new";
  Error err;
  {
    Result<platform::UniqueFd> fd = platform::OpenForWriting(aside, mode);
    if (!fd.ok()) return fd.err;
    err = platform::WriteAll(fd.value.get(), bytes.data(), static_cast<std::intptr_t>(bytes.size()));
    if (err.ok() && flush) err = platform::SyncWritten(fd.value.get());
  }
  if (err.ok()) err = platform::DefaultReplaceFileOps().Rename(aside, path);
  if (!err.ok()) DeleteFileIfExist(aside);
  return err;
}

Error Copy(const std::string& source, const std::string& destination) {
  auto in = platform::OpenForReading(source);
  if (!in.ok()) return std::move(in.err);
  auto out = platform::OpenForWriting(destination, 0666);
  if (!out.ok()) return std::move(out.err);
  Error err = platform::CopyFileContents(in.value.get(), out.value.get());
  Log().Infof("copy file [%s] to [%s].", source, destination);
  // `out` is closed before `in` on the way out; failures to close are of no interest here.
  return err;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (!Validate(pattern)) return {false, BadPattern()};
  return {MatchValid(pattern, name), {}};
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (!Validate(pattern)) return {{}, BadPattern()};
  return GlobValid(pattern);
}

Result<std::string> ReadAll(const std::string& path) {
  Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd.ok()) return {"", std::move(fd.err)};
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    Result<std::intptr_t> n = platform::ReadSome(fd.value.get(), buffer, sizeof buffer);
    if (!n.ok()) return {"", std::move(n.err)};
    if (n.value == 0) break;
    content.append(buffer, static_cast<size_t>(n.value));
  }
  return {std::move(content), {}};
}

}  // namespace lxu::file_wrapper
