/*
 * Checks how lxu-publish reads its arguments, how it draws progress, and what the built program
 * prints and returns. The parsing tests call the readers directly with small argument tables and
 * compare values or exact error messages, so a reworded message fails here. The last test runs the
 * real program through a shell, with its output sent to files in a temporary folder. Its runs
 * share one release folder and one output folder, so each run depends on what the earlier ones
 * published.
 */
#include "publish/publish_command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/key_stamping.h"
#include "publish/progress_bar.h"
#include "publish/release_signing.h"
#include "support/temp_dir.h"

namespace lxu::publish {
namespace {
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// Puts a program name in front, because the parser takes argv[0] as the program and starts reading
// after it. The table is a copy, so the insertion does not touch the caller's. It has no null
// pointer at its end, so the parser must stop at argc.
Result<PublishCommandLine> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "lxu-publish");
  return ParsePublishCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(PublishCommandLine, ReadsEveryOption) {
  auto line =
      Parse({"--product", "app", "--version=1.0.0.2", "--release", "/r", "--out", "/o",
             "--base-url", "http://h/", "--min-version", "1.0.0.0", "--force-update", "--quiet"});
  ASSERT_TRUE(line.ok()) << line.err.ToString();
  const PublishOptions& o = line.value.options;
  EXPECT_EQ(o.product, "app");
  EXPECT_EQ(o.version, "1.0.0.2");
  EXPECT_EQ(o.release_dir, "/r");
  EXPECT_EQ(o.out_dir, "/o");
  EXPECT_EQ(o.base_url, "http://h/");
  EXPECT_EQ(o.min_version, "1.0.0.0");
  EXPECT_TRUE(o.force_update);
  EXPECT_TRUE(line.value.quiet);
  EXPECT_FALSE(line.value.help);

  // Just the five required options, so what is read from this result below is a default.
  auto defaults = Parse({"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o",
                         "--base-url", "u"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults.value.options.force_update);
  EXPECT_EQ(defaults.value.options.min_version, "");
  // Help must be set even though the required options are absent.
  EXPECT_TRUE(Parse({"--help"}).value.help);
  EXPECT_TRUE(defaults.value.options.signing_keys.empty());
  EXPECT_EQ(defaults.value.options.expires_days, 30);
  EXPECT_EQ(defaults.value.options.deltas, 3);
  EXPECT_EQ(defaults.value.options.delta_level, 19);
  // The field counts bytes while the option counts units of 2^20 bytes: the default of 128 is
  // 134217728.
  EXPECT_EQ(defaults.value.options.bsdiff_max_bytes, std::uint64_t{128} << 20);

  auto deltas =
      Parse({"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url",
             "u", "--deltas", "0", "--delta-level=5", "--bsdiff-max-mb", "2"});
  ASSERT_TRUE(deltas.ok()) << deltas.err.ToString();
  // Zero is a valid count and turns deltas off: Publish calls AddDeltas only for a count above
  // zero.
  EXPECT_EQ(deltas.value.options.deltas, 0);
  EXPECT_EQ(deltas.value.options.delta_level, 5);
  EXPECT_EQ(deltas.value.options.bsdiff_max_bytes, std::uint64_t{2} << 20);

  // A repeated --signing-key adds to the list instead of replacing the earlier one, in either
  // spelling, and the order of the command line is kept.
  auto signing = Parse({"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o",
                        "--base-url", "u", "--signing-key", "/k/new.pem",
                        "--signing-key=/k/old.pem", "--expires-days", "7"});
  ASSERT_TRUE(signing.ok()) << signing.err.ToString();
  EXPECT_EQ(signing.value.options.signing_keys,
            (std::vector<std::string>{"/k/new.pem", "/k/old.pem"}));
  EXPECT_EQ(signing.value.options.expires_days, 7);
  EXPECT_EQ(signing.value.options.channel, "stable");
  EXPECT_FALSE(signing.value.options.rollback);

  auto channel =
      Parse({"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url",
             "u", "--signing-key", "/k.pem", "--channel=beta", "--rollback"});
  ASSERT_TRUE(channel.ok()) << channel.err.ToString();
  EXPECT_EQ(channel.value.options.channel, "beta");
  EXPECT_TRUE(channel.value.options.rollback);

  // The second updater holds three "=" signs. The first ends the option name, the next ends the
  // platform, and the rest belongs to the file, which gives "windows-x86" and "C:/b/x=y.exe".
  auto updaters = Parse({"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o",
                         "--base-url", "u", "--signing-key", "/k.pem", "--updater",
                         "linux-x86_64=/b/lxupdater", "--updater=windows-x86=C:/b/x=y.exe"});
  ASSERT_TRUE(updaters.ok()) << updaters.err.ToString();
  EXPECT_EQ(updaters.value.options.updaters,
            (std::vector<std::pair<std::string, std::string>>{
                {"linux-x86_64", "/b/lxupdater"}, {"windows-x86", "C:/b/x=y.exe"}}));
}

TEST(PublishCommandLine, KeygenIsASubcommand) {
  // The vector type is spelled out for each element because a loop over a braced list must deduce
  // one common type from it.
  for (const std::vector<const char*>& keygen :
       {std::vector<const char*>{"lxu-publish", "keygen", "--out", "/k"},
        std::vector<const char*>{"lxu-publish", "keygen", "--out=/k"}}) {
    const int argc = static_cast<int>(keygen.size());
    EXPECT_TRUE(IsKeygenCommand(argc, keygen.data()));
    auto line = ParseKeygenCommandLine(argc, keygen.data());
    ASSERT_TRUE(line.ok()) << line.err.ToString();
    EXPECT_EQ(line.value.out_dir, "/k");
  }
  // The word counts as the command only in the first place after the program; here it is the value
  // of --product.
  const std::vector<const char*> publish = {"lxu-publish", "--product", "keygen"};
  EXPECT_FALSE(IsKeygenCommand(3, publish.data()));

  const std::vector<std::pair<std::vector<const char*>, std::string>> bad = {
      {{"lxu-publish", "keygen"}, "missing option --out"},
      {{"lxu-publish", "keygen", "--out"}, "option --out needs a value"},
      {{"lxu-publish", "keygen", "--out", "/k", "--force"}, "unknown option --force"},
  };
  for (const auto& [args, message] : bad) {
    auto result = ParseKeygenCommandLine(static_cast<int>(args.size()), args.data());
    EXPECT_FALSE(result.ok()) << message;
    EXPECT_EQ(result.err.message(), message);
  }
}

TEST(PublishCommandLine, StampIsASubcommand) {
  // The input program is a bare argument and may stand between options; "in" follows an option
  // that already has its value, so it is not taken as one.
  const std::vector<const char*> stamp = {
      "lxu-publish", "stamp", "--keys=@k.txt", "in", "--request-key", "ABCDEFGHIJK", "-o", "out"};
  ASSERT_TRUE(IsStampCommand(static_cast<int>(stamp.size()), stamp.data()));
  auto line = ParseStampCommandLine(static_cast<int>(stamp.size()), stamp.data());
  ASSERT_TRUE(line.ok()) << line.err.ToString();
  EXPECT_EQ(line.value.keys, "@k.txt");
  EXPECT_EQ(line.value.request_key, "ABCDEFGHIJK");
  EXPECT_EQ(line.value.input, "in");
  EXPECT_EQ(line.value.output, "out");
  const std::vector<const char*> show = {"lxu-publish", "stamp", "--show", "prog"};
  auto shown = ParseStampCommandLine(static_cast<int>(show.size()), show.data());
  ASSERT_TRUE(shown.ok()) << shown.err.ToString();
  EXPECT_EQ(shown.value.show, "prog");

  // The line with --force also lacks --keys and -o, yet the unknown option is what gets reported:
  // arguments are read before missing ones are looked for.
  const std::vector<std::pair<std::vector<const char*>, std::string>> bad = {
      {{"lxu-publish", "stamp", "in", "-o", "out"}, "missing option --keys"},
      {{"lxu-publish", "stamp", "--keys", "k", "-o", "out"}, "missing the program to stamp"},
      {{"lxu-publish", "stamp", "--keys", "k", "in"}, "missing option -o"},
      {{"lxu-publish", "stamp", "--keys", "k", "in", "again", "-o", "out"},
       "more than one program: again"},
      {{"lxu-publish", "stamp", "--keys", "k", "in", "-o"}, "option -o needs a value"},
      {{"lxu-publish", "stamp", "--force", "in"}, "unknown option --force"},
      {{"lxu-publish", "stamp", "--show", "p", "-o", "out"}, "option --show takes no other option"},
  };
  for (const auto& [args, message] : bad) {
    auto result = ParseStampCommandLine(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(result.err.message(), message);
  }
}

TEST(PublishCommandLine, KeysFileEntriesAreJoined) {
  TempDir tmp;
  const std::string file = (tmp.path() / "keys.txt").string();
  // Covers spaces around an entry, a blank line and a Windows line ending. Each entry is trimmed,
  // the blank line adds no empty entry, and the two that remain are joined with a comma.
  WriteFile(file, "  first:AAAA \n\nsecond:BBBB\r\n");
  auto keys = ReadKeysArgument("@" + file);
  ASSERT_TRUE(keys.ok()) << keys.err.ToString();
  EXPECT_EQ(keys.value, "first:AAAA,second:BBBB");
  // Without a leading "@" the argument is the key list itself and comes back unchanged, separators
  // included.
  EXPECT_EQ(ReadKeysArgument("a:b;c:d").value, "a:b;c:d");
  EXPECT_FALSE(ReadKeysArgument("@" + file + ".missing").ok());
}

TEST(PublishCommandLine, RejectsBadLines) {
  // Short lines such as "--expires-days 7d" show that a bad value is reported before missing
  // required options. "-1" is taken as the value of --deltas despite its dash, and 99999999 is
  // refused with the same message as text that is no number. The --expires-days line without a key
  // has to be caught by the parser, since CheckOptions looks at the validity only when there are
  // signing keys.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o"},
       "missing option --base-url"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--product"}, "option --product needs a value"},
      {{"--force-update=1"}, "option --force-update takes no value"},
      {{"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url", "u",
        "--expires-days", "7"},
       "option --expires-days is only used with --signing-key"},
      {{"--expires-days", "7d"}, "option --expires-days needs a number of days, not [7d]"},
      {{"--signing-key"}, "option --signing-key needs a value"},
      {{"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url", "u",
        "--channel", "beta"},
       "option --channel is only used with --signing-key"},
      {{"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url", "u",
        "--rollback"},
       "option --rollback is only used with --signing-key"},
      {{"--rollback=yes"}, "option --rollback takes no value"},
      {{"--product", "a", "--version", "1.0.0.1", "--release", "r", "--out", "o", "--base-url", "u",
        "--updater", "linux-x86_64=/b/lxupdater"},
       "option --updater is only used with --signing-key"},
      {{"--updater", "linux-x86_64"}, "option --updater needs PLATFORM=FILE, not [linux-x86_64]"},
      {{"--updater", "=/b/lxupdater"}, "option --updater needs PLATFORM=FILE, not [=/b/lxupdater]"},
      {{"--updater", "linux-x86_64="}, "option --updater needs PLATFORM=FILE, not [linux-x86_64=]"},
      {{"--deltas", "-1"}, "option --deltas needs a number, not [-1]"},
      {{"--delta-level", "x"}, "option --delta-level needs a number, not [x]"},
      {{"--bsdiff-max-mb", "99999999"}, "option --bsdiff-max-mb needs a number, not [99999999]"},
      {{"--deltas"}, "option --deltas needs a value"},
  };
  for (const auto& [args, message] : cases) {
    auto line = Parse(args);
    EXPECT_FALSE(line.ok()) << message;
    EXPECT_EQ(line.err.message(), message);
  }
}

TEST(PublishProgressBar, Renders) {
  // A quarter done fills two of the eight cells.
  EXPECT_EQ(RenderProgressBar(
                {.files_done = 1, .files_total = 4, .bytes_done = 512, .bytes_total = 2048}, 8),
            "[##......]  25%  1/4 files  512 B/2.0 KiB");
  // Nothing to do counts as finished, so zero totals give a full bar rather than a division by
  // zero.
  EXPECT_EQ(
      RenderProgressBar({.files_done = 0, .files_total = 0, .bytes_done = 0, .bytes_total = 0}, 4),
      "[####] 100%  0/0 files  0 B/0 B");
  // With no bytes to measure, the share comes from the files: 1 of 2 fills two of four cells.
  EXPECT_EQ(
      RenderProgressBar({.files_done = 1, .files_total = 2, .bytes_done = 0, .bytes_total = 0}, 4),
      "[##..]  50%  1/2 files  0 B/0 B");
  EXPECT_EQ(RenderProgressBar({.stage = PublishProgress::Stage::kDeltas,
                               .files_done = 3,
                               .files_total = 4,
                               .bytes_done = 3072,
                               .bytes_total = 4096},
                              4),
            "[###.]  75%  3/4 deltas  3.0 KiB/4.0 KiB");
  // The shift is done in 64 bits because 3 << 30 is 3221225472, more than a 32-bit int can hold.
  EXPECT_EQ(FormatBytes(std::uint64_t{3} << 30), "3.0 GiB");
  // Either total is enough by itself: many files of no stated size, or many bytes with no stated
  // file count.
  EXPECT_TRUE(IsLargeRelease({.files_total = 500}));
  EXPECT_TRUE(IsLargeRelease({.bytes_total = std::uint64_t{1} << 30}));
  EXPECT_FALSE(IsLargeRelease({.files_total = 3, .bytes_total = 1000}));
}

// The built command: exit statuses and what it prints.
struct CommandRun {
  // Stays -1 for a run that did not exit normally, which no expected status matches.
  int status = -1;
  std::string out;
  std::string err;
};
// The arguments go to the shell as they are, so callers must put single quotes around paths. Each
// run overwrites the two output files; their text is read into the result at once, so earlier
// results stay usable.
CommandRun RunPublish(const TempDir& dir, const std::string& arguments) {
  const std::string out = dir / "stdout.txt";
  const std::string err = dir / "stderr.txt";
  const std::string command = std::string("'") + LXU_PUBLISH_COMMAND + "' " + arguments + " >'" +
                              out + "' 2>'" + err + "' </dev/null";
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512,
  // hence the macros below.
  const int raw = std::system(command.c_str());
  CommandRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TEST(PublishCommand, ExitStatusesAndReport) {
  TempDir dir;
  WriteFile(dir / "release/bin/a.dll", "a");
  const std::string common = "--product app --release '" + (dir / "release") + "' --out '" +
                             (dir / "out") + "' --base-url http://127.0.0.1:1";

  const CommandRun ok = RunPublish(dir, common + " --version 1.0.0.1");
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The hexadecimal part is the MD5 of the file's one-byte content "a", so the name is known
  // before the run.
  const std::string package = dir / "out/app/packages/a.dll-0cc175b9c0f1b6a831c399e269772661.zip";
  EXPECT_NE(ok.out.find("wrote " + package + "\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("published app 1.0.0.1: 1 files (1 B), 1 packages written, 0 reused\n"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("latest " + (dir / "out/app/latest.json") + " (version 1.0.0.1)\n"),
            std::string::npos)
      << ok.out;

  // A new version with unchanged content maps to the same package name, so the package is reused.
  // The earlier content has the same MD5 too, which leaves AddDeltas without work and the report
  // without a line on deltas.
  const CommandRun again = RunPublish(dir, common + " --version 1.0.0.2");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("wrote "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("0 packages written, 1 reused"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("deltas"), std::string::npos) << again.out;

  // A changed file: its delta from the earlier content is listed and counted.
  WriteFile(dir / "release/bin/a.dll", "b");
  // Two earlier versions exist, but both hold "a", so a single delta to "b" is expected.
  const CommandRun changed = RunPublish(dir, common + " --version 1.0.0.3");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.out.find("wrote " + (dir / "out/app/deltas/bin/a.dll/")), std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("deltas: 1 written, 0 reused, 0 not kept"), std::string::npos)
      << changed.out;

  // The parser accepts this text and Publish refuses it, so the status is 1; status 2 is for a
  // line that cannot be read.
  const CommandRun bad_version = RunPublish(dir, common + " --version 1.0.0");
  EXPECT_EQ(bad_version.status, 1);
  EXPECT_NE(bad_version.err.find("invalid version [1.0.0]"), std::string::npos) << bad_version.err;

  // CheckOptions tests the release folder last, so the other options must be valid for this
  // message to appear.
  const CommandRun missing =
      RunPublish(dir, "--product app --version 1.0.0.3 --release '" + (dir / "nowhere") +
                          "' --out '" + (dir / "out") + "' --base-url http://h");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("release folder not found: " + (dir / "nowhere")), std::string::npos)
      << missing.err;

  const CommandRun bad_line = RunPublish(dir, "--product app");
  EXPECT_EQ(bad_line.status, 2);
  EXPECT_NE(bad_line.err.find("missing option --version"), std::string::npos) << bad_line.err;

  // keygen prints the public key text alone on stdout and never replaces a key.
  const std::string keys = dir / "keys";
  const CommandRun keygen = RunPublish(dir, "keygen --out '" + keys + "'");
  EXPECT_EQ(keygen.status, 0) << keygen.err;
  // The public key is derived again from the written file, which proves that the printed text
  // belongs to that key. The whole output is compared, so an extra line on stdout would fail.
  auto key = SigningKey::Load(keys + "/release-signing.pem");
  ASSERT_TRUE(key.ok()) << key.err.ToString();
  EXPECT_EQ(keygen.out, key.value.public_key_text() + "\n");
  // Kept before the second run, to show afterwards that the refused command left the key file byte
  // for byte the same.
  const std::string private_pem = ReadFile(keys + "/release-signing.pem");
  const CommandRun keygen_again = RunPublish(dir, "keygen --out '" + keys + "'");
  EXPECT_EQ(keygen_again.status, 1);
  EXPECT_TRUE(keygen_again.out.empty()) << keygen_again.out;
  EXPECT_NE(keygen_again.err.find("already exists"), std::string::npos) << keygen_again.err;
  EXPECT_EQ(ReadFile(keys + "/release-signing.pem"), private_pem);
  EXPECT_EQ(RunPublish(dir, "keygen").status, 2);

  // The latest.json left by the earlier runs is unsigned and has no "published" time, so
  // LatestPublished finds nothing to be later than and signing goes ahead.
  const CommandRun signed_run =
      RunPublish(dir, common + " --version 1.0.0.4 --signing-key '" + keys +
                          "/release-signing.pem' --expires-days 3");
  EXPECT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_NE(signed_run.out.find("signed by " + key.value.key_id() + ", published "),
            std::string::npos)
      << signed_run.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out/app/latest.json.sig"));
  // Keys are loaded right after the options are checked, so this run stops before it writes a
  // package or a manifest.
  const CommandRun bad_key =
      RunPublish(dir, common + " --version 1.0.0.5 --signing-key '" + (dir / "nokey.pem") + "'");
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_NE(bad_key.err.find("cannot read signing key " + (dir / "nokey.pem")), std::string::npos)
      << bad_key.err;

  // Help needs no other option and goes to stdout with status 0; the text looked for is part of
  // the described folder layout.
  const CommandRun help = RunPublish(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("<out>/<product>/latest.json"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace lxu::publish
