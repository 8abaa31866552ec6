/*
 * Turns the program's arguments, and a key from the environment, into a ServerConfig. One loop
 * splits each option into name and value, checks the name against the known ones, fetches the
 * value from the next argument if it was not attached, and stores it after checking its form. The
 * first error ends the parsing, so a caller has to look at `err` before using the value, which may
 * be half filled. The environment's key is considered after the loop, when it is known whether the
 * option gave one.
 */
#include "server/server_command_line.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "base/sprintf.h"
#include "update/key_stamp.h"

namespace lxu::server {
namespace {

// The whole of `text` as a decimal number from `low` to `high`, or nothing.
std::optional<int> Number(std::string_view text, int low, int high) {
  // from_chars skips no spaces and takes no "+", and reports empty text or a number too large for
  // int through `ec`. It stops at the first character that is not a digit, so "80x" reads 80 with
  // `end` at the "x" and is refused because the text was not used up.
  int number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

// main prints this to standard output for --help and to standard error below a parse error. The
// defaults and ranges are written out by hand, so a change to them in the parser or in
// ServerConfig has to be repeated here.
std::string ServerUsage() {
  return R"(Usage: lxu-server --root DIR [--host ADDRESS] [--port N] [--query-path PATH]
                  [--timestamp-window SECONDS] [--max-client-connections N]
                  [--request-key KEY]

Reference update server: serves the output folder of lxu-publish for every product in it.

  --root DIR           the output folder of lxu-publish
  --host ADDRESS       address to listen on (default 127.0.0.1)
  --port N             port to listen on (default 8080); 0 picks a free port
  --query-path PATH    where the update query is answered (default /update)
  --timestamp-window SECONDS  how far a query's timestamp may lie from this machine's
                       clock, earlier or later (default 300)
  --max-client-connections N  connections served at once for one client address
                       (default 16; for IPv6, one /64 network)
  --request-key KEY    the key that checks the query's "sign" (11 printable ASCII
                       characters) instead of the build's, as lxu-publish stamp
                       --request-key puts into lxupdater; LXU_REQUEST_KEY in the
                       environment gives it too, out of the process list (the option wins)
  --help               this text

At the query path it checks the query's "sign" with the request key, by default the one of
the build setting LXU_REQUEST_SIGN_KEY (403 when it does not match), and answers with the
manifest of the newest version of the product named by "appName" (404 for an unknown product).
A query whose "timestamp" lies outside the window is refused too (403). Every other path is a
file below the root, served with byte ranges (403 for a path leading out of the root).

A request's head must arrive within 10 seconds of its first byte; a connection beyond the
client's limit gets 503 and is closed.

The first line on standard output is "listening on http://ADDRESS:PORT"; then one access-log line
per request: "<client> <method> <path> <status> <bytes>". SIGINT or SIGTERM stops the server.
)";
}

Result<ServerCommandLine> ParseServerCommandLine(int argc, const char* const* argv,
                                                 const char* key_from_environment) {
  Result<ServerCommandLine> result;
  ServerConfig& config = result.value.config;
  // The port's default is set here; the other defaults come with ServerConfig itself.
  config.port = 8080;
  bool has_root = false;
  bool has_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    // Split at the first "=" only, so a value may hold more of them: "--root=/a=b" gives "/a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Returns at once, so --help works without --root and whatever follows it is not looked at. An
    // error in an earlier option is still reported first.
    if (name == "--help" || name == "-h") {
      result.value.help = true;
      return result;
    }
    // The name is checked before a value is fetched, so a lone unknown option is reported as
    // unknown and not as lacking its value.
    if (name != "--root" && name != "--host" && name != "--port" && name != "--query-path" &&
        name != "--timestamp-window" && name != "--max-client-connections" &&
        name != "--request-key") {
      // The name only: a mistyped "--request-kye=..." must not echo the key.
      result.err = Errorf("unknown option %s", name);
      return result;
    }
    // The next argument is taken as it stands, even if it begins with a dash, and advancing `i`
    // keeps the loop from reading it as an option. An attached empty value, as in "--host=",
    // counts as given.
    if (!has_value) {
      if (i + 1 >= argc) {
        result.err = Errorf("option %s needs a value", name);
        return result;
      }
      value = argv[++i];
    }
    // An option given twice overwrites its earlier value, here and in the branches below.
    if (name == "--root") {
      config.root = value;
      has_root = true;
    } else if (name == "--request-key") {
      if (Error bad = CheckRequestKey(value); !bad.ok()) {
        result.err = Error::Wrap("option --request-key: ", bad);
        return result;
      }
      config.sign_key = value;
      has_key = true;
    } else if (name == "--host") {
      config.host = value;
    } else if (name == "--query-path") {
      // The path of an HTTP request begins with a slash, so a query path without one could not
      // match.
      if (!value.starts_with('/')) {
        result.err = Errorf("option --query-path must start with /: %s", value);
        return result;
      }
      config.query_path = value;
    } else if (name == "--timestamp-window") {
      // 86400 seconds are one day. Zero is refused along with text that is not a number.
      const auto seconds = Number(value, 1, 86400);
      if (!seconds) {
        result.err = Errorf("option --timestamp-window needs a number from 1 to 86400: %s", value);
        return result;
      }
      config.timestamp_window = std::chrono::seconds(*seconds);
    } else if (name == "--max-client-connections") {
      const auto count = Number(value, 1, 10000);
      if (!count) {
        result.err =
            Errorf("option --max-client-connections needs a number from 1 to 10000: %s", value);
        return result;
      }
      config.max_client_connections = *count;
    } else {
      // --port is the one name left at this point. An option added to the list of known names
      // needs a branch of its own above, or its value would be read as a port.
      const auto port = Number(value, 0, 65535);
      if (!port) {
        result.err = Errorf("option --port needs a number from 0 to 65535: %s", value);
        return result;
      }
      config.port = *port;
    }
  }
  // Checked after the loop because the options may come in any order.
  if (!has_root) {
    result.err = Error("missing option --root");
    return result;
  }
  // The option wins: the environment is not even checked then.
  if (!has_key && key_from_environment != nullptr && *key_from_environment != '\0') {
    // The same check as for the option, with the variable's name in front of the message. An empty
    // variable counts as not given, whereas an empty --request-key fails the length check. When
    // neither gives a key, sign_key stays empty and main puts in the build's.
    if (Error bad = CheckRequestKey(key_from_environment); !bad.ok()) {
      result.err = Error::Wrap(std::string(kRequestKeyVariable) + ": ", bad);
      return result;
    }
    config.sign_key = key_from_environment;
  }
  return result;
}

}  // namespace lxu::server
