#include "utils/hash_wrapper.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_ops.h"
#include "utils/file_wrapper.h"

namespace lxu::hash_wrapper {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct DigestOut {
  const EVP_MD* type;
  std::string* text;
};

// Feeds chunks to one digest on a thread of its own, so that a second digest of the same bytes
// costs CPU time but no wall time. A chunk handed over stays untouched until the next Feed or
// Finish returns.
class DigestWorker {
 public:
  explicit DigestWorker(EVP_MD_CTX* ctx) : ctx_(ctx), thread_([this] { Run(); }) {}
  ~DigestWorker() { Finish(); }
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  void Feed(const unsigned char* data, size_t size) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return data_ == nullptr; });
    data_ = data;
    size_ = size;
    changed_.notify_all();
  }
  // Waits until every chunk is digested; false when an update failed.
  bool Finish() {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return data_ == nullptr; });
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return data_ != nullptr || done_; });
      if (data_ == nullptr) return;
      lock.unlock();
      const bool updated = EVP_DigestUpdate(ctx_, data_, size_) == 1;
      lock.lock();
      ok_ = ok_ && updated;
      data_ = nullptr;
      changed_.notify_all();
    }
  }

  EVP_MD_CTX* ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool done_ = false;
  bool ok_ = true;
  std::thread thread_;
};

// Streams the file once through every digest; false (texts left empty) when it cannot be read.
// With two digests of a large file the second runs beside the first, on alternating buffers.
bool DigestFile(const std::string& path, std::initializer_list<DigestOut> outs) {
  if (!file_wrapper::Exists(path)) return false;
  auto file = platform::OpenForReading(path);
  if (!file.ok()) return false;
  std::vector<DigestContext> contexts;
  for (const DigestOut& out : outs) {
    contexts.emplace_back(EVP_MD_CTX_new());
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), out.type, nullptr) != 1)
      return false;
  }
  // Large enough to amortise the system calls, small enough to stay in the cache.
  constexpr std::intptr_t kChunk = 256 * 1024;
  // Below this a thread costs more than it saves.
  constexpr std::intptr_t kWorkerFrom = 2 * kChunk;
  // Before the worker: it may still read one while it is being stopped.
  std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(kChunk), {}};
  std::unique_ptr<DigestWorker> worker;
  if (contexts.size() == 2) {
    Result<platform::FileStatus> status = platform::Stat(path);
    if (status.ok() && status.value.size >= kWorkerFrom) {
      try {
        worker = std::make_unique<DigestWorker>(contexts[1].get());
      } catch (const std::exception&) {
        // No thread to be had: both digests on this one.
      }
    }
  }
  if (worker) buffers[1].resize(kChunk);
  for (int turn = 0;; turn ^= worker ? 1 : 0) {
    std::vector<unsigned char>& buffer = buffers[turn];
    auto n = platform::ReadSome(file.value.get(), buffer.data(), kChunk);
    if (!n.ok()) return false;
    if (n.value == 0) break;
    const size_t size = static_cast<size_t>(n.value);
    if (worker) worker->Feed(buffer.data(), size);
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (worker && i == 1) continue;
      if (EVP_DigestUpdate(contexts[i].get(), buffer.data(), size) != 1) return false;
    }
  }
  if (worker && !worker->Finish()) return false;
  size_t i = 0;
  for (const DigestOut& out : outs) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(contexts[i++].get(), digest, &size) != 1) return false;
    *out.text = ToHex(digest, size);
  }
  return true;
}

}  // namespace

std::string ToHex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

std::string GetStringMd5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return ToHex(digest, size);
}

std::string GetFileMD5(const std::string& path) {
  std::string md5;
  DigestFile(path, {{EVP_md5(), &md5}});
  return md5;
}

std::string GetStringSha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return ToHex(digest, size);
}

FileDigests GetFileDigests(const std::string& path) {
  FileDigests digests;
  if (!DigestFile(path, {{EVP_md5(), &digests.md5}, {EVP_sha256(), &digests.sha256}})) {
    return {};
  }
  return digests;
}

struct DigestStream::Contexts {
  DigestContext md5{EVP_MD_CTX_new()};
  DigestContext sha256;
  bool ok = true;
};

DigestStream::DigestStream(bool sha256) : contexts_(std::make_unique<Contexts>()) {
  Contexts& c = *contexts_;
  c.ok = c.md5 && EVP_DigestInit_ex(c.md5.get(), EVP_md5(), nullptr) == 1;
  if (sha256) {
    c.sha256.reset(EVP_MD_CTX_new());
    c.ok = c.ok && c.sha256 && EVP_DigestInit_ex(c.sha256.get(), EVP_sha256(), nullptr) == 1;
  }
}

DigestStream::~DigestStream() = default;

void DigestStream::Update(const void* data, std::size_t size) {
  Contexts& c = *contexts_;
  if (!c.ok) return;
  c.ok = EVP_DigestUpdate(c.md5.get(), data, size) == 1 &&
         (!c.sha256 || EVP_DigestUpdate(c.sha256.get(), data, size) == 1);
}

FileDigests DigestStream::Finish() {
  Contexts& c = *contexts_;
  FileDigests out;
  for (auto [ctx, text] : {std::pair{c.md5.get(), &out.md5}, {c.sha256.get(), &out.sha256}}) {
    if (ctx == nullptr || !c.ok) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    c.ok = EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    if (c.ok) *text = ToHex(digest, size);
  }
  if (!c.ok) return {};
  return out;
}

}  // namespace lxu::hash_wrapper
