// lxu-publish: publishes one version of a product for the update server (see PublishUsage()).
#include <unistd.h>

#include <cstdio>

#include "publish/key_stamping.h"
#include "publish/progress_bar.h"
#include "publish/publish_command_line.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"

namespace {

// keygen: the public key text alone on stdout, so that a script can take it as it is.
int Keygen(int argc, char** argv) {
  using namespace lxu::publish;
  // The step that fails sets the exit status: a line that does not parse gives 2 with the usage
  // text after the message, a key that cannot be made gives 1 with the message alone.
  auto line = ParseKeygenCommandLine(argc, argv);
  if (!line.ok()) {
    std::fprintf(stderr, "lxu-publish keygen: %s\n\n%s", line.err.message().c_str(),
                 PublishUsage().c_str());
    return 2;
  }
  // The parser returns at --help without asking for --out, so out_dir may be empty here and must
  // not be used.
  if (line.value.help) {
    std::fputs(PublishUsage().c_str(), stdout);
    return 0;
  }
  auto key = GenerateSigningKey(line.value.out_dir);
  if (!key.ok()) {
    std::fprintf(stderr, "lxu-publish keygen: %s\n", key.err.message().c_str());
    return 1;
  }
  std::printf("%s\n", key.value.c_str());
  // The file names go to stderr because stdout may hold nothing but the key line.
  std::fprintf(stderr, "wrote %s/%s (keep it private) and %s/%s\n", line.value.out_dir.c_str(),
               std::string(kPrivateKeyFile).c_str(), line.value.out_dir.c_str(),
               std::string(kPublicKeyFile).c_str());
  return 0;
}

// stamp: the stamped program written, or with --show the stamp of one read back.
int Stamp(int argc, char** argv) {
  using namespace lxu::publish;
  auto line = ParseStampCommandLine(argc, argv);
  if (!line.ok()) {
    std::fprintf(stderr, "lxu-publish stamp: %s\n\n%s", line.err.message().c_str(),
                 PublishUsage().c_str());
    return 2;
  }
  if (line.value.help) {
    std::fputs(PublishUsage().c_str(), stdout);
    return 0;
  }
  // A non-empty show means reading back, and this branch returns before anything could be written.
  if (!line.value.show.empty()) {
    auto stamp = ReadProgramStamp(line.value.show);
    if (!stamp.ok()) {
      std::fprintf(stderr, "lxu-publish stamp: %s\n", stamp.err.message().c_str());
      return 1;
    }
    // A program without a stamp is a valid answer, so the status is 0 and its keys are not parsed.
    if (!stamp.value.stamped) {
      std::printf("not stamped\n");
      return 0;
    }
    // Only the ids: the request key stays unprinted, like everywhere else.
    for (const auto& key : lxu::ParseReleaseKeys(stamp.value.keys).value)
      std::printf("key %s\n", key.id.c_str());
    std::printf("request key: %s\n", stamp.value.request_key.empty() ? "as built" : "stamped");
    return 0;
  }
  // Until now keys is the raw option value. An "@FILE" is opened only here, so an unreadable file
  // ends with status 1, not 2.
  auto keys = ReadKeysArgument(line.value.keys);
  if (!keys.ok()) {
    std::fprintf(stderr, "lxu-publish stamp: %s\n", keys.err.message().c_str());
    return 1;
  }
  const lxu::Error stamped = StampProgram(
      line.value.input, line.value.output,
      lxu::KeyStamp{.stamped = true, .keys = keys.value, .request_key = line.value.request_key});
  if (!stamped.ok()) {
    std::fprintf(stderr, "lxu-publish stamp: %s\n", stamped.message().c_str());
    return 1;
  }
  std::printf("stamped %s\n", line.value.output.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lxu::publish;
  // The subcommands are tried first, since ParsePublishCommandLine would take "keygen" or "stamp"
  // for an unknown option and end with status 2.
  if (IsKeygenCommand(argc, argv)) return Keygen(argc, argv);
  if (IsStampCommand(argc, argv)) return Stamp(argc, argv);
  auto line = ParsePublishCommandLine(argc, argv);
  if (!line.ok()) {
    std::fprintf(stderr, "lxu-publish: %s\n\n%s", line.err.message().c_str(),
                 PublishUsage().c_str());
    return 2;
  }
  if (line.value.help) {
    std::fputs(PublishUsage().c_str(), stdout);
    return 0;
  }

  // The bar redraws itself with "\r", which works as one line on a terminal but would fill a log
  // file with repeated bars.
  const bool terminal = !line.value.quiet && ::isatty(STDERR_FILENO) == 1;
  // bar says whether the running stage draws; package_bar keeps the answer of the packages stage
  // after a later stage has overwritten bar. Both are read again once Publish returns, to decide
  // which written files still have to be listed.
  bool bar = false;
  bool package_bar = false;
  ProgressCallback progress = [&](const PublishProgress& state) {
    // A report with files_done at 0 counts as the start of a stage, so the choice is made from
    // that stage's own totals: 500 packages get a bar, 3 small deltas after them do not.
    if (state.files_done == 0) {
      bar = terminal && IsLargeRelease(state);
      if (state.stage == PublishProgress::Stage::kPackages) package_bar = bar;
    }
    if (!bar) return;
    std::fprintf(stderr, "\r%s", RenderProgressBar(state, 40).c_str());
    // Ending the line at the last step keeps the finished bar on the screen and lets the next
    // output start on a fresh line.
    if (state.files_done == state.files_total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };

  auto report = Publish(line.value.options, progress);
  if (!report.ok()) {
    // A failure can come in the middle of a bar, and without this newline the message would be
    // joined to it.
    if (bar) std::fputc('\n', stderr);
    std::fprintf(stderr, "lxu-publish: %s\n", report.err.message().c_str());
    return 1;
  }
  const PublishReport& r = report.value;
  // The list of written packages is what changed on the host; a large release on a terminal had
  // the bar instead.
  if (!line.value.quiet && !package_bar) {
    for (const auto& package : r.packages_written) std::printf("wrote %s\n", package.c_str());
  }
  // By now bar holds the choice of the stage that started last, which is why packages needed a
  // variable of their own above.
  if (!line.value.quiet && !bar) {
    for (const auto& delta : r.deltas_written) std::printf("wrote %s\n", delta.c_str());
  }
  std::printf("published %s %s: %zu files (%s), %zu packages written, %zu reused\n",
              line.value.options.product.c_str(), line.value.options.version.c_str(), r.files,
              FormatBytes(r.bytes).c_str(), r.packages_written.size(), r.packages_reused.size());
  if (!r.deltas_written.empty() || !r.deltas_reused.empty() || r.deltas_dropped > 0) {
    std::printf("deltas: %zu written, %zu reused, %zu not kept (over 80 %% of the package)\n",
                r.deltas_written.size(), r.deltas_reused.size(), r.deltas_dropped);
  }
  // A missing bsdiff is a notice only: the release is already published, and the status stays 0.
  if (r.bsdiff_missing) {
    std::fprintf(stderr, "lxu-publish: %s not found: only zstd deltas were made\n",
                 line.value.options.bsdiff_program.c_str());
  }
  std::printf("manifest %s\n", r.manifest_path.c_str());
  std::printf("latest %s (version %s)\n", r.latest_path.c_str(), r.latest_version.c_str());
  if (!r.key_ids.empty()) {
    std::string ids;
    // The separator goes in front of each id but the first, so two ids give "a, b".
    for (const auto& id : r.key_ids) ids += (ids.empty() ? "" : ", ") + id;
    std::printf("signed by %s, published %s\n", ids.c_str(), r.published.c_str());
  }
  return 0;
}
