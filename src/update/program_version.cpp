/*
 * Embeds the build's version behind a marker in a constant block and reads it back two ways: from
 * the running program's own memory, or by searching the bytes of a program file. Both cut the
 * field at its first zero byte, but only the file search checks the version's form.
 */
#include "update/program_version.h"


#ifndef LXU_PROGRAM_VERSION
#error "LXU_PROGRAM_VERSION comes from the build (CMake cache setting of the same name)"
#endif

namespace lxu {
namespace {

// The marker is spelt in pieces, so that the program holds it once: in the block.
constexpr char kMarkerHead[] = "LXU-PROGRAM-";
constexpr char kMarkerTail[] = "VERSION:";
// Without the two closing zeros this is 12 + 8 = 20, so the version starts at offset 20 of a
// 52-byte block.
constexpr std::size_t kMarkerSize = sizeof kMarkerHead - 1 + sizeof kMarkerTail - 1;

}  // namespace

// Read only through Block(), with volatile reads, so that a field changed after the build is what
// counts; "used" keeps it in every program.
extern const char kProgramVersionBlock[kMarkerSize + kProgramVersionField];
// The literal's closing zero must fit too, so a version may have at most 31 characters; the rest
// of the field is zero-filled.
__attribute__((used)) const char kProgramVersionBlock[kMarkerSize + kProgramVersionField] =
    "LXU-PROGRAM-VERSION:" LXU_PROGRAM_VERSION;

namespace {

const volatile char* Block() {
  const char* block = kProgramVersionBlock;
  // The empty asm hides where the pointer came from, so the compiler cannot replace the reads with
  // the initializer's bytes.
  __asm__("" : "+r"(block));
  return block;
}

std::string FieldText(std::string_view field) {
  const std::size_t end = field.find('\0');
  // Without a zero byte `end` is npos and the whole field is taken.
  return std::string(field.substr(0, end));
}

}  // namespace

std::string ProgramVersion() {
  const volatile char* block = Block();
  std::string field(kProgramVersionField, '\0');
  for (std::size_t i = 0; i < kProgramVersionField; ++i) field[i] = block[kMarkerSize + i];
  return FieldText(field);
}

std::string_view ProgramPlatform() {
#if defined(_WIN32) && defined(_WIN64)
  return "windows-x86_64";
#elif defined(_WIN32)
  return "windows-x86";
#else
  return "linux-x86_64";
#endif
}

bool IsPlainVersion(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  // The last run has no dot after it, so three dots mean four numbers: "1.2.3" stops at two, and
  // "1.2.3." ends with no digits.
  return digits > 0 && parts == 3;
}

Result<std::string> ProgramVersionIn(std::string_view file) {
  const std::string marker = std::string(kMarkerHead) + kMarkerTail;
  const std::size_t first = file.find(marker);
  if (first == std::string_view::npos) return {{}, Error("no program version marker")};
  if (file.find(marker, first + 1) != std::string_view::npos)
    return {{}, Error("more than one program version marker")};
  // The marker was found whole at `first`, so the subtraction cannot wrap below zero.
  if (file.size() - first - kMarkerSize < kProgramVersionField)
    return {{}, Error("program version field cut short")};
  const std::string version = FieldText(file.substr(first + kMarkerSize, kProgramVersionField));
  if (!IsPlainVersion(version))
    return {{}, Error("program version field holds no version")};
  return {version, {}};
}

}  // namespace lxu
