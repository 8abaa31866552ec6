#include "update/placed_digests.h"

#include <exception>
#include <map>

#include "update/common/backup.h"
#include "utils/directory_wrapper.h"

namespace lxu {
namespace {

// Digests of the file at `path`, or nothing when it cannot be read.
std::optional<hash_wrapper::FileDigests> DigestFile(const std::string& path, bool sha256) {
  hash_wrapper::FileDigests out =
      sha256 ? hash_wrapper::GetFileDigests(path)
             : hash_wrapper::FileDigests{hash_wrapper::GetFileMD5(path), ""};
  if (out.md5.empty()) return std::nullopt;
  return out;
}

}  // namespace

PlacedDigests::PlacedDigests(const std::vector<ReplaceRecord>& queue) {
  // A file that an earlier step of the run may write, rename or take away (a destination, its
  // backup, an origin named twice) might not hold at its move the bytes read here: it is read
  // after its move instead.
  using directory_wrapper::SameFileKey;
  std::map<std::string, int> touched;
  std::vector<std::string> origin_keys;
  origin_keys.reserve(queue.size());
  for (const ReplaceRecord& record : queue) {
    origin_keys.push_back(SameFileKey(record.OriginPath));
    ++touched[origin_keys.back()];
    ++touched[SameFileKey(record.DestinationPath)];
    ++touched[SameFileKey(record.DestinationPath + kBackupSuffix)];
  }
  items_.reserve(queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    const ReplaceRecord& record = queue[i];
    Item item;
    // Copies are checked after they are made: only a move places the bytes read here.
    if (record.Operate == ReplaceOperate::OperateMove && touched[origin_keys[i]] == 1) {
      item.origin = record.OriginPath;
    }
    item.sha256 = !record.FileSha256.empty();
    items_.push_back(std::move(item));
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    std::lock_guard lock(mu_);
    for (Item& item : items_) item.done = true;
  }
}

PlacedDigests::~PlacedDigests() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PlacedDigests::Run() {
  for (Item& item : items_) {
    std::optional<hash_wrapper::FileDigests> digests;
    if (!item.origin.empty()) digests = DigestFile(item.origin, item.sha256);
    std::lock_guard lock(mu_);
    item.digests = std::move(digests);
    item.done = true;
    done_.notify_all();
    if (stop_.load()) break;
  }
  std::lock_guard lock(mu_);
  for (Item& item : items_) item.done = true;
  done_.notify_all();
}

std::optional<hash_wrapper::FileDigests> PlacedDigests::Take(size_t position,
                                                             const std::string& origin) {
  if (position >= items_.size() || items_[position].origin != origin || origin.empty()) {
    return std::nullopt;
  }
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return items_[position].done; });
  return std::move(items_[position].digests);
}

}  // namespace lxu
