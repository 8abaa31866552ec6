/*
 * Makes binary deltas from the files of earlier releases to those of a new one. The manifests of
 * earlier versions are read first, to collect the distinct contents each file has had; one such
 * content and the new file then give a zstd or bsdiff delta. The old bytes are unpacked from their
 * stored package and checked against the manifest's MD5. A new delta is written in a scratch
 * folder, applied back, compared with the new file, and only then renamed into the deltas folder,
 * where later calls can reuse it.
 */
#include "publish/delta_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "base/json.h"
#include "base/sprintf.h"
#include "publish/release_layout.h"
#include "utils/bspatch.h"
#include "utils/hash_wrapper.h"
#include "utils/zip.h"
#include "utils/zstd_delta.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace lxu::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kZstd = "zstd";
constexpr std::string_view kBsdiff = "bsdiff";

// Lower-case digits only: a manifest entry whose MD5 is in upper case is passed over by
// FindEarlierContents.
bool IsHexDigest(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A file name from a manifest that names one file in one folder.
bool IsPlainName(std::string_view name) {
  // The length 3 is given so that the set includes the NUL byte, at which a plain literal would
  // end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// Takes the size first, reads that many bytes and then peeks for the end, so a file that shrinks
// or grows in between is an error. An empty file gives an empty vector and no error.
Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  Result<std::vector<std::uint8_t>> result;
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) {
    result.err = Errorf("cannot read file %s", path);
    return result;
  }
  result.value.resize(size);
  in.read(reinterpret_cast<char*>(result.value.data()), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size || in.peek() != EOF) {
    result.err = Errorf("cannot read file %s: it changed while read", path);
  }
  return result;
}

namespace {

// Closes the file on early returns, where an error is already being reported and the result of
// fclose adds nothing.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Runs `argv` (argv[0] a path, no shell) and waits for it; its output goes to `log_path`. An error
// unless it exits with status 0.
Error RunProgram(const std::vector<std::string>& argv, const std::string& log_path) {
  struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  } owned;
  posix_spawn_file_actions_t& files = owned.actions;
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added. Duplicating the opened log, rather than opening
  // it twice, gives both streams one file offset, so they do not overwrite each other.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  // The pointers refer to the strings of `argv`, which outlive the call; the null pointer marks
  // the end of the list.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, while waitpid below reports through errno.
  if (const int rc = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ); rc != 0) {
    return Errorf("cannot start %s: %s", argv[0], std::strerror(rc));
  }
  int status = 0;
  // A signal may interrupt the wait before the child has ended; waiting again makes sure it is
  // reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("cannot wait for %s: %s", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string output;
  std::ifstream log(log_path);
  // Only the log's first line goes into the message. A program ended by a signal has no exit
  // status and is shown as -1.
  std::getline(log, output);
  return Errorf("%s failed (status %d): %s", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                output);
}

Error EncodeZstd(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                 int level, const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return Errorf("cannot write %s: %s", path, std::strerror(errno));
  Error err = zstd_delta::Encode(base, target, level, [&](std::span<const std::uint8_t> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      return Errorf("cannot write %s: %s", path, std::strerror(errno));
    }
    return Error();
  });
  if (!err.ok()) return err;
  // Closed by hand because buffered bytes may fail to be written only now, and the deleter would
  // drop that error. release() keeps the deleter from closing the file a second time.
  if (std::fclose(file.release()) != 0) return Errorf("cannot write %s", path);
  return {};
}

// Applies the delta at `path` to `base` with this system's own decoder and compares what it makes
// with `target`, byte for byte.
Error CheckDelta(const std::string& format, const std::string& path,
                 std::span<const std::uint8_t> base, std::span<const std::uint8_t> target) {
  auto delta = ReadFileBytes(path);
  if (!delta.ok()) return delta.err;
  std::size_t made = 0;
  const ByteSink compare = [&](std::span<const std::uint8_t> bytes) {
    // `made` never passes target.size(), so the subtraction cannot wrap. With a target of 10 bytes
    // and 8 made, a piece of 3 is refused, since 3 > 2, before the comparison could read past the
    // end.
    if (bytes.size() > target.size() - made ||
        !std::equal(bytes.begin(), bytes.end(),
                    target.begin() + static_cast<std::ptrdiff_t>(made))) {
      return Error("it does not make the new file");
    }
    made += bytes.size();
    return Error();
  };
  Error err = format == kZstd ? zstd_delta::Apply(base, delta.value, target.size(), compare)
                              : bspatch::Apply(base, delta.value, target.size(), compare);
  // The sink sees only what arrives, so output that stops early but matches so far passes it; the
  // total has to be checked as well.
  if (err.ok() && made != target.size()) err = Error("it makes a shorter file");
  if (!err.ok()) return Error::Wrap("delta " + path + " applied back: ", std::move(err));
  return {};
}

}  // namespace

// Goes through at most `count` versions from the highest down, so each file's contents are listed
// in that order. A folder counts when its name parses as a version other than `version` and it has
// a manifest. A product folder that cannot be listed gives an empty map, but a manifest that
// cannot be read or parsed fails the whole call.
Result<std::map<std::string, std::vector<EarlierContent>>> FindEarlierContents(
    const std::string& out, const std::string& product, const std::string& version, int count) {
  Result<std::map<std::string, std::vector<EarlierContent>>> result;
  if (count <= 0) return result;
  const fs::path product_dir = ProductDir(out, product);
  std::vector<std::pair<std::array<std::uint64_t, 4>, std::string>> versions;
  std::error_code ec;
  for (fs::directory_iterator it(product_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto numbers = VersionNumbers(name);
    if (!numbers || name == version) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(ManifestPath(out, product, name), status_ec)) continue;
    versions.emplace_back(*numbers, name);
  }
  // Sorted by the four numbers, not the text: {1, 10, 0, 0} comes before {1, 9, 0, 0}, which a
  // comparison of names would reverse. The cut to `count` below relies on this order.
  std::sort(versions.begin(), versions.end(), std::greater<>());
  if (versions.size() > static_cast<std::size_t>(count)) versions.resize(count);

  const std::string packages = PackagesDir(out, product);
  for (const auto& [numbers, name] : versions) {
    const std::string path = ManifestPath(out, product, name);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      result.err = Errorf("cannot read %s", path);
      return result;
    }
    auto info = Deserialize<UpdateInfo>(text);
    if (!info.ok()) {
      result.err = Error::Wrap("cannot read " + path + ": ", std::move(info.err));
      return result;
    }
    for (const UpdateFile& file : info.value.Files) {
      // The version is taken off the path so that the same file has the same key in every release.
      // For version 1.2, "1.2/bin" gives the folder "bin", "1.2" gives none, and "1.20" matches
      // neither and is skipped.
      std::string folder;
      if (file.Path.starts_with(name + "/")) {
        folder = file.Path.substr(name.size() + 1);
      } else if (file.Path != name) {
        continue;
      }
      // Both values become part of a package's path below, so an entry with a separator in its
      // name or a malformed digest is left out, without an error.
      if (!IsPlainName(file.Name) || !IsHexDigest(file.MD5, 32)) continue;
      const std::string relative = folder.empty() ? file.Name : folder + "/" + file.Name;
      auto& contents = result.value[relative];
      // A file that did not change between versions has the same MD5 in each of them and is kept
      // once.
      const bool known = std::any_of(contents.begin(), contents.end(),
                                     [&](const EarlierContent& c) { return c.md5 == file.MD5; });
      if (known) continue;
      // Any negative size is stored as -1, for which MakeDelta leaves out its comparison of
      // lengths.
      contents.push_back({file.MD5, file.Size < 0 ? -1 : static_cast<std::int64_t>(file.Size),
                          packages + "/" + PackageName(file.Name, file.MD5)});
    }
  }
  return result;
}

// A result without an error may still hold no delta, when the one made or found is too large to be
// worth fetching. The working files have fixed names such as delta.zstd, so calls running at the
// same time must not share `scratch_dir`.
Result<DeltaOutcome> MakeDelta(const std::string& deltas_dir, const std::string& scratch_dir,
                               const DeltaSettings& settings, const DeltaTarget& target,
                               const EarlierContent& base) {
  Result<DeltaOutcome> result;
  DeltaOutcome& outcome = result.value;
  const std::string file_name = fs::path(target.relative).filename().string();

  // The old content, as its package holds it; it must be the content the old manifest names.
  const std::string old_path = scratch_dir + "/" + file_name + ".old";
  const auto unpacked =
      zip_wrapper::UnzipSingleFile(base.package, scratch_dir, ".old", old_path, true, base.size);
  if (!unpacked.handled || !unpacked.error.ok() || !unpacked.written) {
    const std::string reason =
        !unpacked.handled ? "not a package of one file" : unpacked.error.message();
    result.err = Errorf("cannot unpack the earlier package %s: %s", base.package, reason);
    return result;
  }
  if (unpacked.digests.md5 != base.md5) {
    result.err =
        Errorf("the earlier package %s does not hold the content its manifest names", base.package);
    return result;
  }
  auto old_content = ReadFileBytes(old_path);
  if (!old_content.ok()) {
    result.err = std::move(old_content.err);
    return result;
  }
  const std::vector<std::uint8_t>& old_bytes = old_content.value;
  if (base.size >= 0 && old_bytes.size() != static_cast<std::uint64_t>(base.size)) {
    result.err =
        Errorf("the earlier package %s does not hold the content its manifest names", base.package);
    return result;
  }

  const std::string folder = deltas_dir + "/" + target.relative;
  // Named after the SHA-256 of both contents, so a change to either one leads to another name and
  // never to a delta made for other bytes.
  const std::string stem = unpacked.digests.sha256 + "-" + target.sha256 + ".";
  std::string format;
  std::string path;
  // Deltas appear only by rename: one that exists is whole, and it is the same pair's.
  std::error_code ec;
  // If both formats are there, the smaller is taken; zstd is looked at first and stays on a tie.
  for (const std::string_view candidate : {kZstd, kBsdiff}) {
    const std::string existing = folder + "/" + stem + std::string(candidate);
    if (!fs::is_regular_file(existing, ec)) continue;
    if (path.empty() || fs::file_size(existing, ec) < fs::file_size(path, ec)) {
      format = candidate;
      path = existing;
    }
  }
  outcome.reused = !path.empty();

  if (!outcome.reused) {
    const std::string zstd_path = scratch_dir + "/delta.zstd";
    if (Error err = EncodeZstd(old_bytes, target.content, settings.level, zstd_path); !err.ok()) {
      result.err =
          Error::Wrap("cannot make the delta of " + target.relative + ": ", std::move(err));
      return result;
    }
    format = kZstd;
    path = zstd_path;
    // bsdiff cannot map an empty file, and needs memory many times the old file's size.
    if (!settings.bsdiff_program.empty() && !old_bytes.empty() && !target.content.empty() &&
        old_bytes.size() <= settings.bsdiff_max_bytes &&
        target.content.size() <= settings.bsdiff_max_bytes) {
      const std::string bsdiff_path = scratch_dir + "/delta.bsdiff";
      // bsdiff reads the files itself, while the zstd encoder got the bytes in memory. If
      // `target.source` no longer held `target.content`, CheckDelta would refuse a bsdiff delta
      // chosen here.
      if (Error err = RunProgram({settings.bsdiff_program, old_path, target.source, bsdiff_path},
                                 scratch_dir + "/bsdiff.log");
          !err.ok()) {
        result.err =
            Error::Wrap("cannot make the delta of " + target.relative + ": ", std::move(err));
        return result;
      }
      // On failure file_size returns the largest possible value, so a bsdiff output that cannot be
      // examined is not chosen. A tie keeps zstd.
      if (fs::file_size(bsdiff_path, ec) < fs::file_size(zstd_path, ec)) {
        format = kBsdiff;
        path = bsdiff_path;
      }
    }
  }

  // Reused deltas are checked too: one damaged on disk ends the call with an error and is not
  // rebuilt.
  if (Error err = CheckDelta(format, path, old_bytes, target.content); !err.ok()) {
    result.err = std::move(err);
    return result;
  }
  // Weighed below in whole numbers: for a package of 1000 bytes a delta of 800 is kept and one of
  // 801 is not. A new delta turned down there stays in the scratch folder.
  const auto size = fs::file_size(path, ec);
  const auto digests = hash_wrapper::GetFileDigests(path);
  if (ec || digests.md5.empty()) {
    result.err = Errorf("cannot read the delta %s", path);
    return result;
  }
  // A client fetches the package instead of a delta that saves little.
  if (size * 5 > target.package_size * 4) return result;

  outcome.relative = target.relative + "/" + stem + format;
  if (!outcome.reused) {
    const std::string final_path = folder + "/" + stem + format;
    fs::create_directories(folder, ec);
    // A rename within one file system shows the delta whole or not at all. It fails across file
    // systems, so `scratch_dir` and `deltas_dir` have to be on the same one.
    if (!ec) fs::rename(path, final_path, ec);
    if (ec) {
      result.err = Errorf("cannot write %s: %s", final_path, ec.message());
      return result;
    }
  }
  // The old side is described from the unpacked bytes, so FromSize is right even when the manifest
  // gave no usable size.
  UpdateDelta& delta = outcome.delta.emplace();
  delta.Format = format;
  delta.FromMd5 = unpacked.digests.md5;
  delta.FromSha256 = unpacked.digests.sha256;
  delta.FromSize = static_cast<std::int64_t>(old_bytes.size());
  delta.Size = static_cast<std::int64_t>(size);
  delta.Md5 = digests.md5;
  delta.Sha256 = digests.sha256;
  return result;
}

}  // namespace lxu::publish
