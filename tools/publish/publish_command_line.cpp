#include "publish/publish_command_line.h"

#include <string_view>

#include "utils/sprintf.h"

namespace lxu::publish {

std::string PublishUsage() {
  return R"(Usage: lxu-publish --product NAME --version A.B.C.D --release DIR --out DIR --base-url URL
                   [--min-version A.B.C.D] [--force-update] [--quiet]

Turns a release folder (the files as they are to lie in "current") into what the update server
serves: one zip package per file and the manifest of the version.

  --product NAME         product name, as the updater sends it in "appName"
  --version A.B.C.D      the version being published (four numbers)
  --release DIR          the release folder
  --out DIR              the output folder, shared by every product and version
  --base-url URL         address at which the output folder is served; each "zipurl" is
                         URL/<product>/packages/<zipname>
  --min-version A.B.C.D  written as "minversion" (default: empty)
  --force-update         write "forceupdate": 1 (default 0)
  --quiet                summary only: no progress bar, no list of written packages
  --help                 this text

Output folder layout:
  <out>/<product>/packages/<name>-<md5>.zip   one package per file content, shared by releases;
                                              an existing package is never rebuilt
  <out>/<product>/<version>/manifest.json     the manifest of each published version
  <out>/<product>/latest.json                 the manifest of the highest version; a static host
                                              serves it at the update query path

Exit status: 0 published, 1 publishing failed, 2 bad command line.
)";
}

Result<PublishCommandLine> ParsePublishCommandLine(int argc, const char* const* argv) {
  Result<PublishCommandLine> result;
  PublishCommandLine& line = result.value;
  PublishOptions& options = line.options;
  struct TextOption {
    std::string_view name;
    std::string* target;
    bool seen = false;
  };
  TextOption texts[] = {
      {"--product", &options.product},     {"--version", &options.version},
      {"--release", &options.release_dir}, {"--out", &options.out_dir},
      {"--base-url", &options.base_url},   {"--min-version", &options.min_version}};

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string_view inline_value;
    bool has_inline_value = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
      has_inline_value = true;
    }
    if (name == "--help" || name == "-h") {
      line.help = true;
      return result;
    }
    if (name == "--force-update" || name == "--quiet") {
      if (has_inline_value) {
        result.err = Errorf("option %s takes no value", name);
        return result;
      }
      (name == "--quiet" ? line.quiet : options.force_update) = true;
      continue;
    }
    TextOption* option = nullptr;
    for (TextOption& candidate : texts) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) {
      result.err = Errorf("unknown option %s", arg);
      return result;
    }
    if (has_inline_value) {
      *option->target = inline_value;
    } else if (i + 1 < argc) {
      *option->target = argv[++i];
    } else {
      result.err = Errorf("option %s needs a value", name);
      return result;
    }
    option->seen = true;
  }
  for (const TextOption& option : texts) {
    if (option.name != "--min-version" && !option.seen) {
      result.err = Errorf("missing option %s", option.name);
      return result;
    }
  }
  return result;
}

}  // namespace lxu::publish
