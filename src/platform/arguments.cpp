/*
 * Splits a Windows command line into arguments, recording the positions of their characters
 * instead of copying text, so a caller can read an argument or overwrite it where it lies. One
 * template does the work for wide and narrow lines: it takes the program name by its own simpler
 * rule, then applies the quote and backslash rules to the rest.
 */
#include "platform/arguments.h"

namespace lxu::platform {
namespace {

template <class Char>
std::vector<std::vector<std::size_t>> Positions(std::basic_string_view<Char> line) {
  const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
  std::vector<std::vector<std::size_t>> out;
  std::size_t i = 0;
  // The program name: no escapes, a quoted name ends at the next quote.
  std::vector<std::size_t> program;
  if (i < line.size() && line[i] == Char('"')) {
    for (++i; i < line.size() && line[i] != Char('"'); ++i) program.push_back(i);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program.push_back(i);
  }
  // Added even when empty, so index 0 is the program name for an empty line too.
  out.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::vector<std::size_t> argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == Char('\\')) {
        const std::size_t first = i;
        while (i < line.size() && line[i] == Char('\\')) ++i;
        // The backslashes are alike, so the first count / 2 positions can stand for those kept.
        // After an even count, i stays on the quote and the next turn handles it: a\\"b c" keeps
        // one backslash, then opens quotes.
        const std::size_t count = i - first;
        if (i < line.size() && line[i] == Char('"')) {
          // 2n backslashes and a quote: n backslashes, the quote opens or closes; 2n+1: n and a
          // literal quote.
          for (std::size_t k = 0; k < count / 2; ++k) argument.push_back(first + k);
          if (count % 2 == 1) {
            argument.push_back(i);
            ++i;
          }
        } else {
          for (std::size_t k = 0; k < count; ++k) argument.push_back(first + k);
        }
        continue;
      }
      if (line[i] == Char('"')) {
        if (quoted && i + 1 < line.size() && line[i + 1] == Char('"')) {
          argument.push_back(i + 1);  // "" inside quotes is a literal quote
          i += 2;
          continue;
        }
        // Quotes that open or close get no position, so overwriting an argument's positions leaves
        // them in place.
        quoted = !quoted;
        ++i;
        continue;
      }
      argument.push_back(i);
      ++i;
    }
    // Reached for "" as well, which gives an argument with no positions and keeps later indexes
    // right.
    out.push_back(std::move(argument));
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::size_t>> WindowsArgumentPositions(std::wstring_view line) {
  return Positions(line);
}

std::vector<std::vector<std::size_t>> WindowsArgumentPositions(std::string_view line) {
  return Positions(line);
}

}  // namespace lxu::platform
