/*
 * Walks an argument list against a table of named options, each pointing at a variable of the
 * caller, and writes the values through those pointers. Integer values pass from Parse through
 * ParseMachineInt to ParseWord, whose error text ends up in the outcome's message. Options must be
 * registered before Parse, which refuses names it does not find, and before Usage, which lists the
 * same table.
 */
#include "config/option_set.h"

#include <limits>

namespace lxu {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_ff may have an underscore right after it.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // In 1__0 the second underscore finds `saw` already at '_' and fails here; in _1 the first
      // one finds the start mark.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// The first check to fail decides the error. Digits and the unsigned limit are checked character
// by character, underscore placement after the last digit, and the signed limit at the end, so a
// misplaced underscore in a number past the unsigned word is reported as out of range.
template <class Word>
  requires std::same_as<Word, std::int32_t> || std::same_as<Word, std::int64_t>
Result<Word> ParseWord(std::string_view text) {
  const Error parse_error("parse error");
  const Error range_error("value out of range");
  if (text.empty()) return {0, parse_error};
  // The underscore check needs the prefix that is stripped from `text` below.
  const std::string_view original = text;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return {0, parse_error};
  }
  std::uint64_t base = 10;
  if (text[0] == '0') {
    // At least one character must follow a prefix. A bare 0x therefore falls through to octal and
    // fails on the x.
    if (text.size() >= 3 && Lower(text[1]) == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && Lower(text[1]) == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      // A lone 0 leaves no text here; the loop is skipped and the result is 0.
      base = 8, text.remove_prefix(1);
    }
  }
  // The magnitude is read as an unsigned word first; passing that is out of range at once.
  constexpr unsigned kBits = sizeof(Word) * 8;
  // For 32 bits this is 4294967295. The 64-bit limit is named directly, as shifting a 64-bit value
  // by 64 is undefined.
  constexpr std::uint64_t kMaxMagnitude =
      kBits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << kBits) - 1;
  // The smallest magnitude that no longer fits once multiplied by the base. For 32 bits in base 10
  // it is 429496730: times 10 gives 4294967300, past the limit, while 429496729 still has room for
  // a last digit up to 5.
  const std::uint64_t cutoff = kMaxMagnitude / base + 1;
  std::uint64_t magnitude = 0;
  bool underscores = false;
  for (const char c : text) {
    std::uint64_t digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<std::uint64_t>(Lower(c) - 'a') + 10;
    } else {
      return {0, parse_error};
    }
    if (digit >= base) return {0, parse_error};
    if (magnitude >= cutoff) return {0, range_error};
    const std::uint64_t next = magnitude * base + digit;
    // Below the cutoff the product fits, but adding the digit can still pass the limit; in the
    // 64-bit case it wraps round to a smaller number.
    if (next < magnitude || next > kMaxMagnitude) return {0, range_error};
    magnitude = next;
  }
  if (underscores && !UnderscoresOk(original)) return {0, parse_error};
  // The most negative value has a magnitude one past the largest positive one.
  const std::uint64_t sign_cutoff = std::uint64_t{1} << (kBits - 1);
  if ((!negative && magnitude >= sign_cutoff) || (negative && magnitude > sign_cutoff)) {
    return {0, range_error};
  }
  if (negative) {
    // The smallest value is returned directly, because its magnitude has no positive counterpart
    // in Word to negate.
    return {
        magnitude == sign_cutoff ? std::numeric_limits<Word>::min() : -static_cast<Word>(magnitude),
        {}};
  }
  return {static_cast<Word>(magnitude), {}};
}

// The template's body is visible only in this source file, so both widths must be instantiated
// here for other files to link against them.
template Result<std::int32_t> ParseWord<std::int32_t>(std::string_view text);
template Result<std::int64_t> ParseWord<std::int64_t>(std::string_view text);

Result<std::intptr_t> ParseMachineInt(std::string_view text) {
  return ParseWord<std::intptr_t>(text);
}

// Exactly one of the two target pointers is set, and Parse and Usage tell the type by whether
// `text` is null. Registering a name again replaces the earlier option.
void OptionSet::AddText(std::string name, std::string help, std::string* target) {
  options_[std::move(name)] = Option{std::move(help), target, nullptr};
}

void OptionSet::AddInt(std::string name, std::string help, std::intptr_t* target) {
  options_[std::move(name)] = Option{std::move(help), nullptr, target};
}

void OptionSet::AddSecretText(std::string name, std::string help, std::string* target) {
  options_[std::move(name)] = Option{std::move(help), target, nullptr, true};
}

ParseOutcome OptionSet::Parse(const std::vector<std::string>& args) {
  std::vector<platform::ArgumentSpan> secrets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      ++dashes;
      if (arg.size() == 2) break;  // "--"
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::kBad, "bad flag syntax: " + arg};
    }
    std::string value;
    bool has_value = false;
    platform::ArgumentSpan spot{i, 0};
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      // The value is taken before `name` is shortened, since `eq` is a position in the uncut text.
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
      // For --pwd=s this is 2 + 3 + 1 = 6, the position of the s in the whole argument.
      spot.offset = dashes + eq + 1;
    }
    const auto it = options_.find(name);
    if (it == options_.end()) {
      // Looked at only after the table, so a registered option called h or help takes precedence.
      if (name == "help" || name == "h") return {ParseStatus::kHelp, ""};
      return {ParseStatus::kBad, "flag provided but not defined: -" + std::string(name)};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return {ParseStatus::kBad, "flag needs an argument: -" + std::string(name)};
      }
      value = args[++i];  // taken as the value even when it starts with a dash
      spot = {i, 0};
    }
    Option& option = it->second;
    if (option.secret) secrets.push_back(spot);
    if (option.text != nullptr) {
      *option.text = value;
    } else {
      // The target is written only after a successful parse, so a bad number leaves its earlier
      // value in place.
      const auto parsed = ParseMachineInt(value);
      if (!parsed.ok()) {
        return {ParseStatus::kBad, "invalid value \"" + value + "\" for flag -" +
                                       std::string(name) + ": " + parsed.err.message()};
      }
      *option.integer = parsed.value;
    }
  }
  return {ParseStatus::kOk, "", std::move(secrets)};
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option.text != nullptr ? " string" : " int");
    out += "\n    \t" + option.help + "\n";
  }
  return out;
}

}  // namespace lxu
