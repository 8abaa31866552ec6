// launcher.json, the file beside the launcher that names the program to start, and its record.
// Keys are matched without regard to case; other keys are ignored; a missing key leaves its
// field empty; a matched member that is not a string is a decoding error.
#pragma once

#include <string>
#include <string_view>

#include "launch_error.h"

namespace launcher {

struct LaunchData {
  std::string Name;     // only printed
  std::string Version;  // only printed
  std::string Path;     // the program to start, relative to the launcher's directory
};

// The whole file. On failure the error names the path and the system's reason.
Result<std::string> ReadFile(const std::string& path);

// Decodes the JSON text. On failure the record is empty and the error says why.
Result<LaunchData> DecodeLaunchData(std::string_view text);

}  // namespace launcher
