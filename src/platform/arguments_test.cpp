#include "platform/arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lxu::platform {
namespace {

using Positions = std::vector<std::vector<std::size_t>>;

// The arguments that `positions` picks out of `line`, to compare with what Windows would give.
std::vector<std::wstring> Pick(std::wstring_view line, const Positions& positions) {
  std::vector<std::wstring> out;
  for (const auto& argument : positions) {
    std::wstring text;
    for (const std::size_t at : argument) text += line[at];
    out.push_back(text);
  }
  return out;
}

TEST(WindowsArgumentPositions, SplitAsTheCRuntimeDoes) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> want;
  };
  const Case cases[] = {
      {L"lxu.exe -pwd secret", {L"lxu.exe", L"-pwd", L"secret"}},
      {L"\"C:\\Program Files\\lxu.exe\"  -pwd=\"se cret\"\t-x",
       {L"C:\\Program Files\\lxu.exe", L"-pwd=se cret", L"-x"}},
      {L"lxu a\\\\\"b c\" d", {L"lxu", L"a\\b c", L"d"}},  // 2n backslashes, then a quote
      {L"lxu a\\\"b", {L"lxu", L"a\"b"}},                  // 2n+1: a literal quote
      {L"lxu a\\\\b", {L"lxu", L"a\\\\b"}},                // no quote: kept as they are
      {L"lxu \"a\"\"b\"", {L"lxu", L"a\"b"}},              // "" inside quotes
      {L"lxu \"\"", {L"lxu", L""}},
      {L"lxu", {L"lxu"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pick(c.line, WindowsArgumentPositions(std::wstring_view(c.line))), c.want);
  }
  // The narrow command line splits the same way.
  const std::string narrow = "lxu -pwd=\"a b\"";
  const Positions positions = WindowsArgumentPositions(std::string_view(narrow));
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[1], (std::vector<std::size_t>{4, 5, 6, 7, 8, 10, 11, 12}));
}

TEST(HideArguments, OverwritesTheValuesInPlace) {
  std::string storage[] = {"lxu", "-user", "u", "-pwd", "secret", "-pwd=other", "tail"};
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  HideArguments(static_cast<int>(argv.size()), argv.data(),
                {{4, 0}, {5, 5}, {9, 0}, {6, 10}});  // the last two lie outside
  const std::vector<std::string> want = {"lxu",    "-user",      "u",   "-pwd",
                                         "******", "-pwd=*****", "tail"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_STREQ(argv[i], want[i].c_str()) << i;
  }
}

}  // namespace
}  // namespace lxu::platform
