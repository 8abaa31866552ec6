#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <memory>

#include "platform/arguments.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct LocalFreer {
  void operator()(wchar_t** p) const { LocalFree(p); }
};

// Overwrites, in the command line `line` points at, the characters that make up each span.
template <class Char>
void HideIn(Char* line, const std::vector<ArgumentSpan>& spans) {
  if (line == nullptr) return;
  const std::basic_string_view<Char> view(line);
  const std::vector<std::vector<std::size_t>> positions = WindowsArgumentPositions(view);
  for (const ArgumentSpan& span : spans) {
    if (span.index >= positions.size()) continue;
    const std::vector<std::size_t>& argument = positions[span.index];
    for (std::size_t k = span.offset; k < argument.size(); ++k) line[argument[k]] = Char('*');
  }
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  // The C runtime's own split is the fallback; it differs only outside the ANSI code page.
  if (!wide || count != argc) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Narrow(wide.get()[i]));
  return out;
}

void HideArguments(int argc, char** argv, const std::vector<ArgumentSpan>& spans) {
  // GetCommandLineW is the buffer of the process parameters, the one that other processes read
  // (Task Manager, WMI); it is writable and changing it in place keeps its recorded length.
  HideIn(GetCommandLineW(), spans);
  HideIn(GetCommandLineA(), spans);
  for (const ArgumentSpan& span : spans) {
    if (span.index >= static_cast<std::size_t>(argc) || argv[span.index] == nullptr) continue;
    char* text = argv[span.index];
    const std::size_t length = std::strlen(text);
    if (span.offset < length) std::memset(text + span.offset, '*', length - span.offset);
  }
}

}  // namespace lxu::platform
