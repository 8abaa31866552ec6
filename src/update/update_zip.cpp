#include "update/update_zip.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "update/staging_layout.h"
#include "update/update_download.h"
#include "update/update_verifier.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/zip.h"

namespace lxu {
namespace {

constexpr int kExtractionAttempts = 3;

// What an entry's package may write: its file no more than the manifest's size; in a signed
// release nothing but that file.
zip_wrapper::UnzipBounds BoundsFor(const std::string& staged, std::intptr_t size,
                                   const std::string& sha256) {
  zip_wrapper::UnzipBounds bounds;
  bounds.expected = staged;
  bounds.expected_size = size < 0 ? -1 : static_cast<std::int64_t>(size);
  bounds.only_expected = !sha256.empty();
  return bounds;
}

// Takes back what an unpacking that failed wrote: its files except `keep`, then the folders it
// made, deepest first, where nothing else has come into them.
void RemoveWritten(const zip_wrapper::UnzipWritten& written, const std::string& keep) {
  const std::string kept = keep.empty() ? std::string() : directory_wrapper::SameFileKey(keep);
  for (const std::string& file : written.files) {
    if (!kept.empty() && directory_wrapper::SameFileKey(file) == kept) continue;
    file_wrapper::Remove(file).IgnoreError();
  }
  for (auto folder = written.folders.rbegin(); folder != written.folders.rend(); ++folder)
    platform::RemoveEmptyDirectory(*folder).IgnoreError();
}

// A staged file that failed its check is garbage: it never stays on the user's disk.
void RemoveFailedStaged(const std::string& staged) { file_wrapper::Remove(staged).IgnoreError(); }

// The most bytes extracting `file` can add to the disk: what its package may unpack, less the
// staged file already there, which unpacking truncates first.
std::uint64_t SpaceNeeded(const UpdateFile& file, const std::string& version,
                          const std::string& staging, const std::string& installRoot) {
  const staging_layout::ExtractionPlaces place =
      staging_layout::ExtractionTarget(installRoot, file, version);
  if (!LiesInside(installRoot, place.folder, true) || !LiesInside(installRoot, place.target, false))
    return 0;  // refused without unpacking
  const std::uint64_t bound = zip_wrapper::UnzipBound(
      staging_layout::ExtractionPackage(staging, file), place.folder, staging_layout::kStagedSuffix,
      BoundsFor(place.staged, file.Size, file.Sha256));
  Result<platform::FileStatus> existing = platform::Lstat(place.staged);
  if (!existing.ok() || existing.value.type != platform::FileType::kRegular) return bound;
  return bound - std::min(bound, static_cast<std::uint64_t>(existing.value.size));
}

// `path`, or its nearest ancestor that exists: the install root may not be made yet.
std::string NearestExisting(std::string path) {
  while (platform::Lstat(path).err.IsNotFound()) {
    const std::string parent = directory_wrapper::Dir(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

Result<std::uint64_t> AskFreeSpace(const FreeSpaceQuery& freeSpace, const std::string& folder) {
  const std::string existing = NearestExisting(folder);
  return freeSpace ? freeSpace(existing) : platform::AvailableSpace(existing);
}

std::uint64_t AddBounded(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether the whole list can be unpacked into the free space; logs why not.
bool EnoughSpace(const std::vector<UpdateFile>& files, const std::string& version,
                 const std::string& staging, const std::string& installRoot,
                 const FreeSpaceQuery& freeSpace) {
  std::uint64_t needed = 0;
  for (const UpdateFile& file : files)
    needed = AddBounded(needed, SpaceNeeded(file, version, staging, installRoot));
  Result<std::uint64_t> available = AskFreeSpace(freeSpace, installRoot);
  if (!available.ok()) {
    Log().Errorf("free space to unpack the update cannot be found: %v", available.err);
    return false;
  }
  if (needed > available.value) {
    Log().Errorf("not enough free space to unpack the update: %d bytes needed, %d bytes free in %s",
                 needed, available.value, installRoot);
    return false;
  }
  return true;
}

// One entry's work up to its check, done without logging so that it can run on any thread:
// the commit logs and queues it afterwards, in the order of the list.
struct PreparedEntry {
  std::string package, folder, target, staged;
  bool outside = false;
  bool folderMade = false;
  bool unpacked = false;  // unpack holds the outcome; otherwise the commit unpacks
  zip_wrapper::SingleFileUnzip unpack;
};

PreparedEntry PrepareEntry(const UpdateFile& file, const std::string& version,
                           const std::string& staging, const std::string& installRoot) {
  PreparedEntry entry;
  entry.package = staging_layout::ExtractionPackage(staging, file);
  const staging_layout::ExtractionPlaces place =
      staging_layout::ExtractionTarget(installRoot, file, version);
  entry.target = place.target;
  entry.staged = place.staged;
  if (!LiesInside(installRoot, place.folder, true) ||
      !LiesInside(installRoot, entry.target, false)) {
    entry.outside = true;
    return entry;
  }
  Result<std::string> made = directory_wrapper::GetOrCreateDir(place.folder);
  if (!made.ok()) return entry;
  entry.folderMade = true;
  entry.folder = made.value;
  entry.unpack =
      zip_wrapper::UnzipSingleFile(entry.package, entry.folder, staging_layout::kStagedSuffix,
                                   entry.staged, !file.Sha256.empty(), file.Size);
  entry.unpacked = entry.unpack.handled;
  return entry;
}

// Writes the entry's log lines and queues its move; false when it failed. An entry that was not
// unpacked yet is unpacked here, on the calling thread.
bool CommitEntry(const UpdateFile& file, const PreparedEntry& entry, UpdateRecord& plan) {
  Log().Infof("start unzipping the file: %s, zip address: %s", file.ZipName, entry.package);
  if (entry.outside) {
    Log().Errorf("update file outside the install root: name=%s, path=%s", file.Name, file.Path);
    return false;
  }
  if (!entry.folderMade) return false;
  bool verified = false;
  if (!entry.unpacked) {
    verified = ExtractFile(entry.package, entry.folder, entry.target, file.MD5, plan, file.Sha256,
                           file.Size);
  } else {
    if (!entry.unpack.errorLine.empty()) Log().Error(entry.unpack.errorLine);
    // The digests alone decide, as in ExtractFile; bytes written whole were hashed on the way.
    verified = entry.unpack.written ? verifyDigests(entry.staged, entry.unpack.digests, file.MD5,
                                                    file.Sha256)
                                    : verifyFileDigests(entry.staged, file.MD5, file.Sha256);
    if (verified) {
      plan.FileCommandQueue.push_back(ReplaceRecord{entry.staged, entry.target,
                                                    ReplaceOperate::OperateMove, file.MD5, 0,
                                                    file.Sha256});
    } else {
      RemoveFailedStaged(entry.staged);  // the only file a package of one file writes
    }
  }
  if (verified) Log().Infof("file [%s] unzip complete.", entry.package);
  return verified;
}

// Workers may only run ahead of the commit when no two entries stage the same file; ahead of the
// download also only when no two entries share a package, which a later pass may fetch again.
bool DistinctTargets(const std::vector<UpdateFile>& files, const std::string& version,
                     const std::string& installRoot, const std::string& staging = {}) {
  std::set<std::string> targets, packages;
  for (const UpdateFile& file : files) {
    const std::string target = directory_wrapper::SameFileKey(
        staging_layout::ExtractionTarget(installRoot, file, version).target);
    if (!targets.insert(target).second) return false;
    if (staging.empty()) continue;
    const std::string package =
        directory_wrapper::SameFileKey(staging_layout::ExtractionPackage(staging, file));
    if (!packages.insert(package).second) return false;
  }
  return true;
}

}  // namespace

// Prepares entries on `count` threads in list order, each taking the next one not taken; the
// caller takes them back in list order with Take. Stop makes the threads end after the entry
// each is on. Every thread is joined before the pool is gone.
//
// A pool made ahead works while the packages are still being fetched: a thread prepares an entry
// only once its package is proven, and before Release only when that makes nothing a failed
// download would not leave: the entry's folder is there and nothing is at its staged name. The
// staged files it unpacks then are listed for Abandon.
class PreparePool {
 public:
  PreparePool(const std::vector<UpdateFile>& files, const std::string& version,
              const std::string& staging, const std::string& installRoot, int count, bool ahead,
              FreeSpaceQuery freeSpace = {})
      : files_(files),
        version_(version),
        staging_(staging),
        root_(installRoot),
        freeSpace_(std::move(freeSpace)),
        ready_(files.size()),
        proven_(files.size(), !ahead),
        released_(!ahead) {
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::exception&) {
        break;  // fewer threads; with none the caller prepares every entry itself
      }
    }
  }
  ~PreparePool() { Stop(); }
  PreparePool(const PreparePool&) = delete;
  PreparePool& operator=(const PreparePool&) = delete;

  bool running() const { return !threads_.empty(); }

  void Proven(size_t index) {
    std::lock_guard lock(mu_);
    if (index < proven_.size()) proven_[index] = true;
    changed_.notify_all();
  }

  // Every entry may be prepared from now on, as a pool made for the extraction would.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  PreparedEntry Take(size_t index) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_[index].has_value(); });
    PreparedEntry entry = std::move(*ready_[index]);
    ready_[index].reset();
    return entry;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // Stops, then removes the staged files made before Release.
  void Abandon() {
    Stop();
    for (const std::string& staged : madeAhead_) file_wrapper::Remove(staged).IgnoreError();
    madeAhead_.clear();
  }

 private:
  void Run() {
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= files_.size()) return;
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stop_ || released_ || proven_[index]; });
      if (stop_) return;
      const bool early = !released_ && MayTakeAhead(files_[index]);
      if (!released_ && !early) {
        changed_.wait(lock, [&] { return stop_ || released_; });
        if (stop_) return;
      }
      lock.unlock();
      PreparedEntry entry = PrepareEntry(files_[index], version_, staging_, root_);
      lock.lock();
      // Only a file this pool unpacked is ever removed by Abandon.
      if (early && entry.unpacked) madeAhead_.push_back(entry.staged);
      ready_[index] = std::move(entry);
      changed_.notify_all();
    }
  }

  // Whether the entry may be prepared before Release: it makes nothing a failed download would
  // not leave, and what it can unpack fits the free space beside all taken ahead before it (which
  // the free space may or may not show yet).
  bool MayTakeAhead(const UpdateFile& file) {
    const staging_layout::ExtractionPlaces place =
        staging_layout::ExtractionTarget(root_, file, version_);
    if (!directory_wrapper::Exists(place.folder) || file_wrapper::Exists(place.staged))
      return false;
    const std::uint64_t bound = SpaceNeeded(file, version_, staging_, root_);
    Result<std::uint64_t> available = AskFreeSpace(freeSpace_, root_);
    if (!available.ok() || AddBounded(takenAhead_, bound) > available.value) return false;
    takenAhead_ += bound;
    return true;
  }

  // Copies: a pool made ahead outlives the call that made it.
  const std::vector<UpdateFile> files_;
  const std::string version_;
  const std::string staging_;
  const std::string root_;
  const FreeSpaceQuery freeSpace_;
  std::uint64_t takenAhead_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<PreparedEntry>> ready_;
  std::vector<bool> proven_;
  bool released_;
  bool stop_ = false;
  std::vector<std::string> madeAhead_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

int DefaultUnpackWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

namespace {

// A pool of `workers` threads for `files`, or none when they would not help or may not run.
std::unique_ptr<PreparePool> MakePool(const std::vector<UpdateFile>& files,
                                      const std::string& version, const std::string& staging,
                                      const std::string& installRoot, int workers, bool ahead,
                                      FreeSpaceQuery freeSpace = {}) {
  if (workers <= 1 || files.size() <= 1 ||
      !DistinctTargets(files, version, installRoot, ahead ? staging : std::string()))
    return nullptr;
  auto pool = std::make_unique<PreparePool>(
      files, version, staging, installRoot,
      static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), files.size())), ahead,
      std::move(freeSpace));
  if (!pool->running()) return nullptr;
  return pool;
}

std::vector<UpdateFile> AttemptWith(std::unique_ptr<PreparePool> pool,
                                    const std::vector<UpdateFile>& files,
                                    const std::string& version, const std::string& staging,
                                    const std::string& installRoot, UpdateRecord& plan) {
  std::vector<UpdateFile> failed;
  for (size_t i = 0; i < files.size(); ++i) {
    const UpdateFile& file = files[i];
    PreparedEntry entry;
    if (pool) {
      entry = pool->Take(i);
      if (!entry.unpacked && entry.folderMade) {
        // An archive of another shape may write anything in its folder, later entries' staged
        // files included: from here on one entry at a time, each unpacked again after it.
        pool.reset();
      }
    } else {
      entry = PrepareEntry(file, version, staging, installRoot);
    }
    if (!CommitEntry(file, entry, plan)) failed.push_back(file);
  }
  return failed;
}

}  // namespace

std::vector<UpdateFile> AttemptExtraction(const std::vector<UpdateFile>& files,
                                          const std::string& version, const std::string& staging,
                                          const std::string& installRoot, UpdateRecord& plan,
                                          int workers) {
  return AttemptWith(MakePool(files, version, staging, installRoot, workers, false), files,
                     version, staging, installRoot, plan);
}

bool FilesExtractor(const std::vector<UpdateFile>& files, const std::string& version,
                    const std::string& staging, const std::string& installRoot, UpdateRecord& plan,
                    int workers, UnpackAhead* ahead, const FreeSpaceQuery& freeSpace) {
  if (!files.empty() && !EnoughSpace(files, version, staging, installRoot, freeSpace)) {
    if (ahead != nullptr) ahead->Abandon();
    return false;
  }
  // Made for this list: its first attempt goes on with what was unpacked ahead.
  std::unique_ptr<PreparePool> early = ahead != nullptr ? ahead->TakeOver() : nullptr;
  if (files.empty()) return true;
  std::vector<UpdateFile> pending = files;
  int attempt = 0;
  while (attempt < kExtractionAttempts && !pending.empty()) {
    ++attempt;
    Log().Infof(
        "attempts to unzip the file, current number of attempts: %d, maximum number of attempts: "
        "%d",
        attempt, kExtractionAttempts);
    pending = attempt == 1 && early
                  ? AttemptWith(std::move(early), pending, version, staging, installRoot, plan)
                  : AttemptExtraction(pending, version, staging, installRoot, plan, workers);
    Log().Infof("number of files to be unzipped: %d", pending.size());
  }
  return pending.empty();
}

UnpackAhead::UnpackAhead(const std::vector<UpdateFile>& files, const std::string& version,
                         const std::string& staging, const std::string& installRoot, int workers,
                         FreeSpaceQuery freeSpace)
    : pool_(MakePool(files, version, staging, installRoot, workers, true, std::move(freeSpace))) {}

UnpackAhead::~UnpackAhead() { Abandon(); }

void UnpackAhead::Proven(size_t index) {
  if (pool_) pool_->Proven(index);
}

void UnpackAhead::Abandon() {
  if (pool_) pool_->Abandon();
  pool_.reset();
}

std::unique_ptr<PreparePool> UnpackAhead::TakeOver() {
  if (pool_) pool_->Release();
  return std::move(pool_);
}

bool ExtractFile(const std::string& packagePath, const std::string& targetFolder,
                 const std::string& targetFile, const std::string& md5, UpdateRecord& plan,
                 const std::string& sha256, std::intptr_t size) {
  const std::string staged = staging_layout::StagedFile(targetFile);
  zip_wrapper::UnzipWritten written;
  // Unzip has logged its own line; the staged file's digests decide.
  const Error unzipped =
      zip_wrapper::Unzip(packagePath, targetFolder, staging_layout::kStagedSuffix,
                         BoundsFor(staged, size, sha256), &written);
  const bool verified = verifyFileDigests(staged, md5, sha256);
  if (verified) {
    plan.FileCommandQueue.push_back(
        ReplaceRecord{staged, targetFile, ReplaceOperate::OperateMove, md5, 0, sha256});
    if (!unzipped.ok()) RemoveWritten(written, staged);
  } else {
    RemoveWritten(written, "");
    RemoveFailedStaged(staged);
  }
  return verified;
}

}  // namespace lxu
