#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/arguments.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct LocalFreer {
  void operator()(wchar_t** p) const { LocalFree(p); }
};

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

}  // namespace lxu::platform
