// "lxu-publish stamp": writes release keys (and a query signing key) into the key block of a
// prebuilt lxupdater, Linux or Windows alike, so that a publisher sets its own keys without a
// compiler; and reads them back. The block is found by its marker in the file's bytes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "update/key_stamp.h"

namespace lxu::publish {

// "lxu-publish stamp --keys TEXT|@FILE [--request-key KEY] PROGRAM -o FILE" or
// "lxu-publish stamp --show PROGRAM".
struct StampCommandLine {
  std::string keys;  // as given: the key text, or "@" and a file holding it
  std::string request_key;
  std::string input;
  std::string output;
  std::string show;
  bool help = false;
};
// Whether the command line is the stamp command: "stamp" as the first argument.
bool IsStampCommand(int argc, const char* const* argv);
// Reads the options after "stamp", with the same rules and errors as ParsePublishCommandLine.
Result<StampCommandLine> ParseStampCommandLine(int argc, const char* const* argv);

// The key text of a --keys value: the text itself, or for "@FILE" the file's lines (blank ones
// skipped, spaces trimmed) joined with ','.
Result<std::string> ReadKeysArgument(const std::string& value);

// Writes `input` with its key block stamped with `stamp` to `output`: written beside it under
// another name, with the input's permissions, then renamed. Refuses, writing nothing, when the
// stamp does not encode (EncodeKeyStamp), the input has no key block or more than one, or its
// block is already stamped or damaged (stamp the unstamped program again instead).
Error StampProgram(const std::string& input, const std::string& output, const KeyStamp& stamp);

// The stamp of the program file `path`.
Result<KeyStamp> ReadProgramStamp(const std::string& path);

}  // namespace lxu::publish
