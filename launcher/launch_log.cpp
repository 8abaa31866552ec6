/*
 * Formats a dated line and writes it to standard error in one call, flushed before a fatal exit.
 */
#include "launch_log.h"

#include <cstdio>
#include <cstdlib>

namespace launcher {

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  // Stays empty when the time cannot be converted, so the message is still logged, without a date.
  char prefix[32] = "";
  if (::localtime_r(&when, &local) != nullptr) {
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = prefix;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view message) {
  const std::string line = FormatLogLine(std::time(nullptr), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace launcher
