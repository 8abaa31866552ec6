// A small command-line option parser: named text and integer options in the single-dash form
// (-name value or -name=value; two dashes work too, a bare "--" ends the options), parsing that
// stops at the first argument that is not an option, and a usage listing. It returns its verdict
// instead of exiting, so callers decide what to print and how to end.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/arguments.h"

namespace lxu {

enum class ParseStatus {
  kOk,
  kHelp,  // -h or -help: show the usage, exit status 0
  kBad,   // show the message and the usage, exit status 2
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // names the offending option when kBad
  // Where the values of secret options were found: `index` counts the parsed arguments from 0.
  std::vector<platform::ArgumentSpan> secrets{};
};

// Parses an integer that fits `Word` with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits when a prefix is present or the number is
// decimal, as in source code literals. Errors: "parse error" or "value out of range", with 0. Both
// widths are built everywhere, so the Windows build's 32-bit rules can be checked on Linux too.
template <class Word>
  requires std::same_as<Word, std::int32_t> || std::same_as<Word, std::int64_t>
Result<Word> ParseWord(std::string_view text);

// ParseWord for this build's machine word (32 bits on Windows, 64 on Linux).
Result<std::intptr_t> ParseMachineInt(std::string_view text);

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers an option; `target` receives its value and must outlive Parse.
  void AddText(std::string name, std::string help, std::string* target);
  void AddInt(std::string name, std::string help, std::intptr_t* target);
  // A text option whose value Parse reports among the outcome's secrets, to be hidden.
  void AddSecretText(std::string name, std::string help, std::string* target);

  // Parses the arguments that follow the program's name. Values parsed before a failure stay set.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every option in name order with its type and help text.
  std::string Usage() const;

 private:
  struct Option {
    std::string help;
    std::string* text = nullptr;
    std::intptr_t* integer = nullptr;
    bool secret = false;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace lxu
