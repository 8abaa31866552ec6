// lxupdater's own version, as the build marked it (CMake setting LXU_PROGRAM_VERSION): compared
// with the updater builds a manifest offers, and readable from the program file without running
// it. The file holds the marker kProgramVersionMarker once, followed by the version in a
// kProgramVersionField-byte field padded with zero bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu {

inline constexpr std::size_t kProgramVersionField = 32;

// This program's version.
std::string ProgramVersion();

// The platform name of this build in the manifest's "updater" entries: "linux-x86_64",
// "windows-x86" or "windows-x86_64".
std::string_view ProgramPlatform();

// Four dot-separated runs of 1 to 9 ASCII digits.
bool IsPlainVersion(std::string_view text);

// The version a program file's bytes are marked with. Fails when the marker is missing or there
// more than once, or the field holds no version of four numbers.
Result<std::string> ProgramVersionIn(std::string_view file);

}  // namespace lxu
