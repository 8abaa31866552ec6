/*
 * Backs the "stamp" command, which puts a key block into a built program or reads one back.
 * IsStampCommand picks the command, ParseStampCommandLine turns its arguments into either a show
 * request or a stamp request, and ReadKeysArgument expands a key list held in a file. StampProgram
 * and ReadProgramStamp both load the whole program into memory and locate the block with
 * FindKeyStamp before decoding it. No state is kept between calls, and failures come back as error
 * values, mostly with the path in front.
 */
#include "publish/key_stamping.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "base/sprintf.h"
#include "publish/publish_command_line.h"

namespace lxu::publish {
namespace {

namespace fs = std::filesystem;

// No program comes near this; it bounds what a wrong path makes the tool read.
constexpr std::uintmax_t kMaxProgramSize = 1ULL << 30;

// The size is checked before any byte is read, so an oversized file costs no memory; a file of
// exactly `limit` bytes is still accepted.
Result<std::string> ReadWhole(const std::string& path, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return {"", Errorf("%s: %s", path, ec.message())};
  if (size > limit) return {"", Errorf("%s: larger than %d bytes", path, limit)};
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return {"", Errorf("%s: cannot be read", path)};
  return {std::move(bytes), {}};
}

std::string Trim(std::string_view text) {
  // For " ab\r" first is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

bool IsStampCommand(int argc, const char* const* argv) {
  return argc > 1 && std::string_view(argv[1]) == "stamp";
}

// Parsing stops at the first error or at a help flag, so later arguments are not looked at then. A
// repeated option keeps its last value.
Result<StampCommandLine> ParseStampCommandLine(int argc, const char* const* argv) {
  Result<StampCommandLine> result;
  StampCommandLine& line = result.value;
  // argv[1] is the word "stamp" itself, so the options begin at 2.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      return result;
    }
    const OptionArgument split = SplitOptionArgument(arg);
    const std::string_view name = split.name;
    const bool has_value = split.has_value;
    std::string value(split.value);
    std::string* target = name == "--keys"          ? &line.keys
                          : name == "--request-key" ? &line.request_key
                          : name == "--show"        ? &line.show
                          : name == "-o"            ? &line.output
                                                    : nullptr;
    if (target == nullptr) {
      if (arg.starts_with("-")) {
        result.err = Errorf("unknown option %s", arg);
        return result;
      }
      if (!line.input.empty()) {
        result.err = Errorf("more than one program: %s", arg);
        return result;
      }
      line.input = arg;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        result.err = Errorf("option %s needs a value", name);
        return result;
      }
      // The next argument is taken as it stands, even when it starts with a dash, and the
      // increment keeps the loop from parsing it again.
      value = argv[++i];
    }
    *target = std::move(value);
  }
  // Showing and stamping exclude each other, so this branch returns before the checks for the
  // options that stamping requires.
  if (!line.show.empty()) {
    if (!line.keys.empty() || !line.request_key.empty() || !line.input.empty() ||
        !line.output.empty()) {
      result.err = Error("option --show takes no other option");
    }
    return result;
  }
  if (line.keys.empty()) {
    result.err = Error("missing option --keys");
  } else if (line.input.empty()) {
    result.err = Error("missing the program to stamp");
  } else if (line.output.empty()) {
    result.err = Error("missing option -o");
  }
  return result;
}

// A plain value is returned unchanged. With "@file", the lines "k1\r\n\n k2" become "k1,k2": each
// is trimmed, and blank ones add no comma.
Result<std::string> ReadKeysArgument(const std::string& value) {
  if (!value.starts_with("@")) return {value, {}};
  Result<std::string> text = ReadWhole(value.substr(1), 1 << 20);
  if (!text.ok()) return text;
  std::string keys;
  std::string_view rest = text.value;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string entry = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    if (!keys.empty()) keys += ',';
    keys += entry;
  }
  return {std::move(keys), {}};
}

Error StampProgram(const std::string& input, const std::string& output, const KeyStamp& stamp) {
  Result<std::string> block = EncodeKeyStamp(stamp);
  if (!block.ok()) return block.err;
  Result<std::string> program = ReadWhole(input, kMaxProgramSize);
  if (!program.ok()) return program.err;
  Result<std::size_t> at = FindKeyStamp(program.value);
  if (!at.ok()) return Error::Wrap(input + ": ", at.err);
  // The block already there is decoded before it is replaced, so a program that carries a stamp is
  // refused rather than overwritten.
  Result<KeyStamp> present =
      DecodeKeyStamp(std::string_view(program.value).substr(at.value, kKeyStampSize));
  if (!present.ok()) return Error::Wrap(input + ": ", present.err);
  if (present.value.stamped)
    return Errorf("%s: already stamped; stamp the unstamped program instead", input);
  program.value.replace(at.value, kKeyStampSize, block.value);

  std::error_code ec;
  const fs::perms mode = fs::status(input, ec).permissions();
  if (ec) return Errorf("%s: %s", input, ec.message());
  const fs::path target(output);
  // The work file lies in the target's own folder ("out/app" gives "out/.app.stamping"), so the
  // rename stays within one directory and a failed write leaves an existing output untouched.
  const fs::path aside = target.parent_path() / ("." + target.filename().string() + ".stamping");
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(program.value.data(), static_cast<std::streamsize>(program.value.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only at that
    // point.
    out.close();
    if (!out) {
      fs::remove(aside, ec);
      return Errorf("%s: cannot be written", aside.string());
    }
  }
  // The input's mode is set before the rename, so the output appears under its name with its
  // permissions already in place.
  fs::permissions(aside, mode, ec);
  if (!ec) fs::rename(aside, target, ec);
  if (ec) {
    // The text is saved first because the removal reuses `ec` and would overwrite the cause.
    const std::string reason = ec.message();
    fs::remove(aside, ec);
    return Errorf("%s: %s", output, reason);
  }
  return {};
}

// An unstamped program is no error here: the caller tells by the `stamped` member of the result.
Result<KeyStamp> ReadProgramStamp(const std::string& path) {
  Result<std::string> program = ReadWhole(path, kMaxProgramSize);
  if (!program.ok()) return {{}, program.err};
  Result<std::size_t> at = FindKeyStamp(program.value);
  if (!at.ok()) return {{}, Error::Wrap(path + ": ", at.err)};
  Result<KeyStamp> stamp =
      DecodeKeyStamp(std::string_view(program.value).substr(at.value, kKeyStampSize));
  if (!stamp.ok()) return {{}, Error::Wrap(path + ": ", stamp.err)};
  return stamp;
}

}  // namespace lxu::publish
