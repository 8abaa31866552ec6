/*
 * Turns argv into the options of a publication or of key making, and holds the help text of the
 * whole program. IsKeygenCommand tells which of the two parsers fits a command line. Each parser
 * walks the arguments once, stops at the first error or at a help option, and after the walk
 * checks what can be judged only once the options are known. Values are checked for form at most:
 * a folder that does not exist or an unknown platform name passes here.
 */
#include "publish/publish_command_line.h"

#include <charconv>
#include <string_view>

#include "base/sprintf.h"

namespace lxu::publish {

// The defaults and limits named in the text (30 days, stable, 3 versions, level 19, 128 MiB) are
// plain words, not read from PublishOptions, so a changed default has to be changed here too. The
// raw string ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair.
std::string PublishUsage() {
  return R"(Usage: lxu-publish --product NAME --version A.B.C.D --release DIR --out DIR --base-url URL
                   [--min-version A.B.C.D] [--force-update] [--signing-key FILE]...
                   [--updater PLATFORM=FILE]...
                   [--expires-days N] [--channel NAME] [--rollback] [--deltas N]
                   [--delta-level N] [--bsdiff-max-mb N] [--quiet]
       lxu-publish keygen --out DIR
       lxu-publish stamp --keys KEYS [--request-key KEY] PROGRAM -o FILE
       lxu-publish stamp --show PROGRAM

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
  --signing-key FILE     sign the manifests with this Ed25519 private key (PEM, as keygen
                         writes it); may be given more than once, and every key signs
  --expires-days N       with --signing-key: the manifest expires N days after it was
                         published (default 30)
  --channel NAME         with --signing-key: the release channel, written as "channel"
                         (default stable); updaters install only releases of their own
                         -channel. Publish each channel into its own --out folder, served at
                         its own address
  --rollback             with --signing-key: write "rollback": true, so that updaters with a
                         higher version installed take this lower one; latest.json becomes
                         this manifest even when higher versions exist
  --updater PLATFORM=FILE
                         with --signing-key: offer FILE, a build of lxupdater for PLATFORM
                         (linux-x86_64, windows-x86, windows-x86_64), to the updaters themselves
                         in the manifest's "updater" member; a FILE without release keys is
                         published as a copy stamped with the signing keys' public keys.
                         Repeatable, one per platform
  --deltas N             make deltas of each changed file from every content it had in the
                         N highest versions already published in --out (default 3; 0: none)
  --delta-level N        zstd level of the deltas, 1 to 22 (default 19)
  --bsdiff-max-mb N      also try a bsdiff delta, and keep the smaller, when the old and new
                         files both have at most N MiB (default 128; 0: never); bsdiff needs
                         about nine times the old file's memory
  --quiet                summary only: no progress bar, no list of written packages
  --keys KEYS            stamp: the release keys, "<keyid>:<base64>" entries (as keygen prints
                         them) separated by ';' or ',', or @FILE: a file of such entries, one a
                         line
  --request-key KEY      stamp: the query signing key (11 printable ASCII characters) in place
                         of the one the program was built with
  -o FILE                stamp: where the stamped program is written
  --show PROGRAM         stamp: print the key ids stamped into PROGRAM
  --help                 this text

Output folder layout:
  <out>/<product>/packages/<name>-<md5>.zip   one package per file content, shared by releases;
                                              an existing package is never rebuilt
  <out>/<product>/deltas/<path>/<from>-<to>.<format>
                                              a delta from the content with SHA-256 <from> of
                                              the release file <path> to the content <to>;
                                              an existing delta is never made again
  <out>/<product>/<version>/manifest.json     the manifest of each published version
  <out>/<product>/latest.json                 the manifest of the highest version; a static host
                                              serves it at the update query path
  <manifest>.sig                              with --signing-key: beside each manifest, its
                                              detached signature (served at the query path
                                              with ".sig" appended)

Signing: a signed manifest also gives each file's "sha256" and "zipsha256", the times
"published" and "expires", and the "product" and "channel" it answers. Signing is refused while
the product's latest.json lies more than a minute ahead of this machine's clock: updaters would
refuse every release published before that time. "lxu-publish keygen --out DIR" makes a key pair,
DIR/release-signing.pem (the private key, readable by its owner only; never overwritten) and
DIR/release-signing.pub.pem, and prints the public key text "<keyid>:<base64>" that the updater
is built with.

Stamping: "lxu-publish stamp" writes the release keys into a prebuilt lxupdater (Linux or
Windows), which then trusts these keys and no others, and can be code-signed as it is. The
program must not be stamped yet: stamp the unstamped program again to change the keys.

Deltas: a changed file's entry in the manifest lists its deltas ("deltas"), each named by the
old content it applies to, so that an updater whose installed file has that content fetches the
delta instead of the package. Each delta is applied back and compared with the new file before
the manifest is written, and kept only when it is at most 80 % of the package's size. "zstd"
deltas are always made; "bsdiff" ones need the bsdiff program (/usr/bin/bsdiff).

Exit status: 0 published (keygen: key made; stamp: written or shown), 1 publishing failed
(keygen: failed or a key is already there; stamp: refused), 2 bad command line.
)";
}

// On an error the result's value holds whatever was parsed so far, so the error has to be looked
// at first. Errors come in a fixed order: a bad argument, in command line order, then an option
// that lacks --signing-key, then the first missing required option in the order of the table
// below.
Result<PublishCommandLine> ParsePublishCommandLine(int argc, const char* const* argv) {
  Result<PublishCommandLine> result;
  PublishCommandLine& line = result.value;
  PublishOptions& options = line.options;
  struct TextOption {
    std::string_view name;
    std::string* target;
    bool seen = false;
  };
  // Options whose value is stored as given, without any check. The targets point into `result`,
  // which therefore has to stay in place while the table is in use. `seen` records that the option
  // was given, so an empty value, as in "--product=", does not count as missing.
  TextOption texts[] = {
      {"--product", &options.product},     {"--version", &options.version},
      {"--release", &options.release_dir}, {"--out", &options.out_dir},
      {"--base-url", &options.base_url},   {"--min-version", &options.min_version}};
  // These two options have defaults, so their values cannot show whether they were given; the
  // check for --signing-key after the loop needs to know.
  bool expires_seen = false;
  bool channel_seen = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const auto [name, inline_value, has_inline_value] = SplitOptionArgument(arg);
    // Help ends the parse at once, so "--help" alone is not refused for its missing options. An
    // error in an argument before it is still reported instead.
    if (name == "--help" || name == "-h") {
      line.help = true;
      return result;
    }
    // Switches refuse an inline value, since "--force-update=0" would otherwise turn the switch
    // on.
    if (name == "--force-update" || name == "--quiet" || name == "--rollback") {
      if (has_inline_value) {
        result.err = Errorf("option %s takes no value", name);
        return result;
      }
      (name == "--quiet"      ? line.quiet
       : name == "--rollback" ? options.rollback
                              : options.force_update) = true;
      continue;
    }
    // Stays null for an option that is not in the table. The last branch of the value handling
    // below dereferences it, so a new option outside the table needs both its name in `repeated`
    // and a branch of its own before that one.
    TextOption* option = nullptr;
    for (TextOption& candidate : texts) {
      if (candidate.name == name) option = &candidate;
    }
    const bool numeric = name == "--deltas" || name == "--delta-level" || name == "--bsdiff-max-mb";
    const bool repeated =
        numeric || name == "--signing-key" || name == "--updater" || name == "--expires-days" || name == "--channel";
    if (option == nullptr && !repeated) {
      result.err = Errorf("unknown option %s", arg);
      return result;
    }
    // "--out=DIR" and "--out DIR" are equal. In the second form the next argument is taken as it
    // stands, even when it begins with "--", and the increment keeps the loop from reading it
    // again as an option.
    std::string value;
    if (has_inline_value) {
      value = inline_value;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      result.err = Errorf("option %s needs a value", name);
      return result;
    }
    if (numeric) {
      std::uint64_t number = 0;
      // Parsing into an unsigned type refuses a sign, and comparing `end` refuses trailing text:
      // "12x" stops at the x. The limit of 1000000 also lets the casts to int below keep the
      // value.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The MiB cap stays far below what shifting by 20 bits could overflow.
      constexpr std::uint64_t kMaxNumber = 1000000;
      if (ec != std::errc() || end != value.data() + value.size() || number > kMaxNumber) {
        result.err = Errorf("option %s needs a number, not [%s]", name, value);
        return result;
      }
      if (name == "--deltas") {
        options.deltas = static_cast<int>(number);
      } else if (name == "--delta-level") {
        // The range 1 to 22 is not checked here: 0 or 23 passes, and Publish refuses it.
        options.delta_level = static_cast<int>(number);
      } else {
        // MiB to bytes: 128 becomes 134217728, and 0 stays 0, which means no bsdiff deltas.
        options.bsdiff_max_bytes = number << 20;
      }
    } else if (name == "--signing-key") {
      // Added to the list rather than replacing it, because every key given signs; a repeated
      // option of the table keeps its last value instead.
      options.signing_keys.push_back(std::move(value));
    } else if (name == "--updater") {
      // Split at the first '=', so the file name may hold more of them: "linux-x86_64=a=b" gives
      // the platform "linux-x86_64" and the file "a=b". Neither side may be empty.
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
        result.err = Errorf("option --updater needs PLATFORM=FILE, not [%s]", value);
        return result;
      }
      options.updaters.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (name == "--channel") {
      options.channel = std::move(value);
      channel_seen = true;
    } else if (name == "--expires-days") {
      // Parsed straight into the option, so the range is that of the member's type; a number too
      // large for it sets `ec` and is refused.
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), options.expires_days);
      if (ec != std::errc() || end != value.data() + value.size()) {
        result.err = Errorf("option --expires-days needs a number of days, not [%s]", value);
        return result;
      }
      expires_seen = true;
    } else {
      *option->target = std::move(value);
      option->seen = true;
    }
  }
  // Checked after the loop, so that --signing-key may stand before or after the options that
  // depend on it. --rollback and --updater need no flag of their own, as their values are off and
  // empty unless given.
  for (const auto& [seen, option] :
       {std::pair{expires_seen, "--expires-days"}, std::pair{channel_seen, "--channel"},
        std::pair{options.rollback, "--rollback"},
        std::pair{!options.updaters.empty(), "--updater"}}) {
    if (seen && options.signing_keys.empty()) {
      result.err = Errorf("option %s is only used with --signing-key", option);
      return result;
    }
  }
  // --min-version is the one text option that may be left out; it then keeps its default.
  for (const TextOption& option : texts) {
    if (option.name != "--min-version" && !option.seen) {
      result.err = Errorf("missing option %s", option.name);
      return result;
    }
  }
  return result;
}

// Only the first argument counts and it must match exactly, which is why the keygen parser starts
// reading at index 2.
bool IsKeygenCommand(int argc, const char* const* argv) {
  return argc > 1 && std::string_view(argv[1]) == "keygen";
}

// Splits "--name=value" at the first '=', so "--updater=windows-x86=u.exe" gives the name
// "--updater" and the value "windows-x86=u.exe". An argument without "--" in front or without '='
// comes back whole as the name, with the flag false; the flag is what tells "--out=" (an empty
// value) from "--out" (none yet). The parts are views into `arg` and live no longer than its text.
OptionArgument SplitOptionArgument(std::string_view arg) {
  const auto eq = arg.find('=');
  if (!arg.starts_with("--") || eq == std::string_view::npos) return {arg, {}, false};
  return {arg.substr(0, eq), arg.substr(eq + 1), true};
}

Result<KeygenCommandLine> ParseKeygenCommandLine(int argc, const char* const* argv) {
  Result<KeygenCommandLine> result;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      result.value.help = true;
      return result;
    }
    if (arg.starts_with("--out=")) {
      result.value.out_dir = arg.substr(6);
    } else if (arg == "--out" && i + 1 < argc) {
      // Reached only when another argument follows; a last "--out" falls through to the next
      // branch, which reports the missing value.
      result.value.out_dir = argv[++i];
    } else if (arg == "--out") {
      result.err = Error("option --out needs a value");
      return result;
    } else {
      result.err = Errorf("unknown option %s", arg);
      return result;
    }
  }
  // Tests the value and not whether the option was given, so "--out=" is reported as missing too,
  // unlike the text options of a publication.
  if (result.value.out_dir.empty()) result.err = Error("missing option --out");
  return result;
}

}  // namespace lxu::publish
