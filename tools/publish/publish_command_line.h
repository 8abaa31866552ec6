// The command line of lxu-publish: options into PublishOptions, and the usage text that documents
// the layout of the output folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "publish/publisher.h"

namespace lxu::publish {

struct PublishCommandLine {
  PublishOptions options;
  // --help: print PublishUsage() and exit 0.
  bool help = false;
  // --quiet: no progress bar and no list of written packages, the summary only.
  bool quiet = false;
};

// Reads "--name value" or "--name=value" options (argv[0] is the program). An unknown option, a
// missing value or a missing required option is an error whose message says which; exit status 2.
Result<PublishCommandLine> ParsePublishCommandLine(int argc, const char* const* argv);

// One argument of a command line: a long option written "--name=value" splits at its first "=";
// anything else is all name (its value, if any, is the next argument).
struct OptionArgument {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};
OptionArgument SplitOptionArgument(std::string_view arg);

// "lxu-publish keygen --out DIR": makes a release signing key pair (GenerateSigningKey).
struct KeygenCommandLine {
  std::string out_dir;
  bool help = false;
};
// Whether the command line is the keygen command: "keygen" as the first argument.
bool IsKeygenCommand(int argc, const char* const* argv);
// Reads the options after "keygen", with the same rules and errors as ParsePublishCommandLine.
Result<KeygenCommandLine> ParseKeygenCommandLine(int argc, const char* const* argv);

std::string PublishUsage();

}  // namespace lxu::publish
