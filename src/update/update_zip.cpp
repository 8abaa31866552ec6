#include "update/update_zip.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "infrastructure/logger/logger.h"
#include "update/update_download.h"
#include "update/update_verifier.h"
#include "utils/directory_wrapper.h"
#include "utils/zip.h"

namespace lxu {
namespace {

constexpr int kExtractionAttempts = 3;

}  // namespace

bool FilesExtractor(const std::vector<UpdateFile>& files, const std::string& version,
                    const std::string& staging, const std::string& installRoot, UpdateRecord& plan,
                    int workers) {
  if (files.empty()) return true;
  std::vector<UpdateFile> pending = files;
  int attempt = 0;
  while (attempt < kExtractionAttempts && !pending.empty()) {
    ++attempt;
    Log().Infof(
        "attempts to unzip the file, current number of attempts: %d, maximum number of attempts: "
        "%d",
        attempt, kExtractionAttempts);
    pending = AttemptExtraction(pending, version, staging, installRoot, plan, workers);
    Log().Infof("number of files to be unzipped: %d", pending.size());
  }
  return pending.empty();
}

namespace {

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
  entry.package = PackagePath(staging, file);
  const std::string rewritten =
      RewriteToCurrent(directory_wrapper::NormalizePath(file.Path), version);
  const std::string folder = directory_wrapper::JoinSlash(installRoot, rewritten);
  entry.target = directory_wrapper::JoinSlash(folder, file.Name);
  entry.staged = Sprintf("%s.temp", entry.target);
  if (!LiesInside(installRoot, folder, true) || !LiesInside(installRoot, entry.target, false)) {
    entry.outside = true;
    return entry;
  }
  Result<std::string> made = directory_wrapper::GetOrCreate(installRoot, rewritten);
  if (!made.ok()) return entry;
  entry.folderMade = true;
  entry.folder = made.value;
  entry.unpack = zip_wrapper::UnzipSingleFile(entry.package, entry.folder, ".temp", entry.staged,
                                              !file.Sha256.empty());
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
    verified = ExtractFile(entry.package, entry.folder, entry.target, file.MD5, plan, file.Sha256);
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
    }
  }
  if (verified) Log().Infof("file [%s] unzip complete.", entry.package);
  return verified;
}

// Workers may only run ahead of the commit when no two entries stage the same file.
bool DistinctTargets(const std::vector<UpdateFile>& files, const std::string& version,
                     const std::string& installRoot) {
  std::set<std::string> targets;
  for (const UpdateFile& file : files) {
    const std::string rewritten =
        RewriteToCurrent(directory_wrapper::NormalizePath(file.Path), version);
    const std::string target = directory_wrapper::SameFileKey(
        directory_wrapper::JoinSlash(directory_wrapper::JoinSlash(installRoot, rewritten), file.Name));
    if (!targets.insert(target).second) return false;
  }
  return true;
}

// Prepares entries on `count` threads in list order, each taking the next one not taken; the
// caller takes them back in list order with Take. Stop makes the threads end after the entry
// each is on. Every thread is joined before the pool is gone.
class PreparePool {
 public:
  PreparePool(const std::vector<UpdateFile>& files, const std::string& version,
              const std::string& staging, const std::string& installRoot, int count)
      : files_(files), version_(version), staging_(staging), root_(installRoot),
        ready_(files.size()) {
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

  PreparedEntry Take(size_t index) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return ready_[index].has_value(); });
    PreparedEntry entry = std::move(*ready_[index]);
    ready_[index].reset();
    return entry;
  }

  void Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= files_.size() || stop_.load()) return;
      PreparedEntry entry = PrepareEntry(files_[index], version_, staging_, root_);
      std::lock_guard lock(mu_);
      ready_[index] = std::move(entry);
      done_.notify_all();
    }
  }

  const std::vector<UpdateFile>& files_;
  const std::string& version_;
  const std::string& staging_;
  const std::string& root_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::optional<PreparedEntry>> ready_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int DefaultUnpackWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

std::vector<UpdateFile> AttemptExtraction(const std::vector<UpdateFile>& files,
                                          const std::string& version, const std::string& staging,
                                          const std::string& installRoot, UpdateRecord& plan,
                                          int workers) {
  std::vector<UpdateFile> failed;
  std::optional<PreparePool> pool;
  if (workers > 1 && files.size() > 1 && DistinctTargets(files, version, installRoot)) {
    pool.emplace(files, version, staging, installRoot,
                 static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), files.size())));
    if (!pool->running()) pool.reset();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const UpdateFile& file = files[i];
    PreparedEntry entry;
    if (pool) {
      entry = pool->Take(i);
      if (!entry.unpacked && entry.folderMade) {
        // An archive of another shape may write anything in its folder, later entries' staged
        // files included: from here on one entry at a time, each unpacked again after it.
        pool->Stop();
        pool.reset();
      }
    } else {
      entry = PrepareEntry(file, version, staging, installRoot);
    }
    if (!CommitEntry(file, entry, plan)) failed.push_back(file);
  }
  return failed;
}

bool ExtractFile(const std::string& packagePath, const std::string& targetFolder,
                 const std::string& targetFile, const std::string& md5, UpdateRecord& plan,
                 const std::string& sha256) {
  const std::string staged = Sprintf("%s.temp", targetFile);
  // Unzip has logged its own line; the staged file's digests decide.
  zip_wrapper::Unzip(packagePath, targetFolder, ".temp").IgnoreError();
  const bool verified = verifyFileDigests(staged, md5, sha256);
  if (verified) {
    plan.FileCommandQueue.push_back(
        ReplaceRecord{staged, targetFile, ReplaceOperate::OperateMove, md5, 0, sha256});
  }
  return verified;
}

}  // namespace lxu
