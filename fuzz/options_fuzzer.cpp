// Parses every input as a command line, one argument per line, with the fifteen options of
// LxUpdater; every line is also read as an integer option value and compared with the standard
// library's reading of the same digits.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/flags.h"
#include "config/option_set.h"
#include "fuzz_support.h"

namespace {

using lxu::fuzz::Check;

// The value of a plain integer without underscores, read by std::from_chars: an optional sign,
// then "0x"/"0o"/"0b" and digits of that base, a leading 0 and octal digits, or decimal digits.
// Returns false when the text is not of that plain form, so nothing is compared.
bool PlainValue(std::string_view text, std::intptr_t& value, bool& in_range) {
  if (text.empty() || text.find('_') != std::string_view::npos) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8, text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  // from_chars reads only a minus sign; the magnitude is read with it so the most negative value
  // fits.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  long long parsed = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
  if (end != digits.data() + digits.size()) return false;  // not all digits of the base
  in_range = ec == std::errc();
  value = static_cast<std::intptr_t>(parsed);
  return true;
}

void CheckMachineInt(std::string_view text) {
  const lxu::Result<std::intptr_t> parsed = lxu::ParseMachineInt(text);
  if (parsed.ok()) {
    const lxu::Result<std::intptr_t> again = lxu::ParseMachineInt(std::to_string(parsed.value));
    Check(again.ok() && again.value == parsed.value,
          "an integer does not read back from its decimal form");
  } else {
    Check(parsed.err.message() == "parse error" || parsed.err.message() == "value out of range",
          "unexpected integer error:", parsed.err.message());
    Check(parsed.value == 0, "a failed integer left a value");
  }
  std::intptr_t expected = 0;
  bool in_range = false;
  if (PlainValue(text, expected, in_range)) {
    Check(parsed.ok() == in_range,
          "integer accepted or refused unlike the standard reading:", text);
    if (in_range)
      Check(parsed.value == expected, "integer read differently from the standard reading:", text);
    if (!in_range)
      Check(parsed.err.message() == "value out of range",
            "an overflow not reported as such:", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty() && args.back().empty()) args.pop_back();  // the line end of the last line

  for (const std::string& arg : args) {
    CheckMachineInt(arg);
    if (const auto eq = arg.find('='); eq != std::string::npos)
      CheckMachineInt(std::string_view(arg).substr(eq + 1));
  }

  const lxu::FlagsParse first = lxu::ParseFlags("lxupdater", args);
  const lxu::FlagsParse second = lxu::ParseFlags("lxupdater", args);
  Check(first.outcome.status == second.outcome.status &&
            first.outcome.message == second.outcome.message,
        "the same command line parsed twice gave two verdicts");
  Check(first.usage.starts_with("Usage of lxupdater:"), "usage listing without its heading");
  if (first.outcome.status == lxu::ParseStatus::kBad) {
    Check(!first.outcome.message.empty(), "a bad command line without a message");
  } else {
    Check(first.outcome.message.empty(),
          "a message for a good command line:", first.outcome.message);
    // Whatever is hidden lies inside the arguments, and the last -pwd value is what was kept.
    for (const lxu::platform::ArgumentSpan& span : first.outcome.secrets) {
      Check(span.index < args.size() && span.offset <= args[span.index].size(),
            "a secret outside the arguments");
    }
    if (!first.outcome.secrets.empty()) {
      const lxu::platform::ArgumentSpan& last = first.outcome.secrets.back();
      Check(args[last.index].substr(last.offset) == first.flags.PwdOption,
            "the hidden span is not the password that was kept");
    }
  }
  return 0;
}
