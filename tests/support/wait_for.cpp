#include "support/wait_for.h"

#include "support/temp_dir.h"

namespace lxu::testing {

Awaited WaitForText(const std::function<std::string()>& read,
                    const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit) {
  Awaited result;
  result.held = PollUntil(
      [&] {
        result.text = read();
        return done(result.text);
      },
      limit);
  return result;
}

Awaited WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit) {
  return WaitForText([&path] { return ReadFile(path); }, done, limit);
}

Awaited WaitForFileToHold(const std::string& path, const std::string& part,
                          std::chrono::milliseconds limit) {
  return WaitForFile(
      path, [&part](const std::string& text) { return text.find(part) != std::string::npos; },
      limit);
}

}  // namespace lxu::testing
