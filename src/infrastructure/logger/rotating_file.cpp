/*
 * Appends records to a file and, when the next one would not fit, renames that file to a
 * time-stamped name and starts a new one. Write holds mu_ through opening, rotating and appending,
 * so the helpers it calls rely on that lock for file_ and size_. Opening and rotating also ask a
 * background thread for a clean-up, and the two sides meet only in the flags under cleanup_mu_.
 * The clean-up finds its work by parsing the names in the folder, so it also removes files left by
 * earlier runs.
 */
#include "infrastructure/logger/rotating_file.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/sprintf.h"
#include "platform/system_paths.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::uint32_t kFolderMode = 0755;
constexpr std::uint32_t kNewFileMode = 0600;

// Paths are UTF-8 texts; std::filesystem takes them as such only through char8_t.
fs::path FsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool IsSeparator(char c) { return c == '/' || c == platform::kPathSeparator; }

// Folder part (without the separator) and name part of `path`.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  // Ends just past the last separator: for "/d/update.log" slash is 3, the folder "/d" and the
  // name "update.log".
  std::size_t slash = path.size();
  while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
  if (slash == 0) return {".", path};
  std::string dir = path.substr(0, slash - 1);
  if (dir.empty()) dir = path.substr(0, 1);  // the root itself
  return {dir, path.substr(slash)};
}

// "update.log" → {"update", ".log"}; the extension starts at the last point.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Reads exactly `width` decimal digits.
bool ReadNumber(std::string_view text, std::size_t pos, std::size_t width, int& value) {
  // Checked first, so the loop cannot read past the end of the text.
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string RotatedName(const std::string& path, system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> clock_time(ms - day);
  // stem and ext below are views into name, which must outlive them.
  const auto [dir, name] = SplitPath(path);
  const auto [stem, ext] = SplitExtension(name);
  // Hyphens separate the time fields because Windows file names cannot hold colons. RotatedTime
  // relies on these exact widths and separators, so the two must change together.
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  clock_time.hours().count(), clock_time.minutes().count(),
                  clock_time.seconds().count(), clock_time.subseconds().count());
  std::string rotated = fmt::format("{}-{}{}", stem, stamp, ext);
  // Keep the caller's folder text as it was, so the result sits beside `path`.
  return path.substr(0, path.size() - name.size()) + rotated;
}

std::optional<system_clock::time_point> RotatedTime(std::string_view file_name,
                                                    std::string_view base_name) {
  const auto [stem, ext] = SplitExtension(base_name);
  const std::size_t prefix_length = stem.size() + 1;
  // Must come first: it keeps the index below in range and the later subtraction from wrapping.
  // "update.log" has 10 characters against 7 + 4, so it is refused here.
  if (file_name.size() <= prefix_length + ext.size()) return std::nullopt;
  if (!file_name.starts_with(stem) || file_name[stem.size()] != '-' || !file_name.ends_with(ext)) {
    return std::nullopt;
  }
  const std::string_view stamp =
      file_name.substr(prefix_length, file_name.size() - prefix_length - ext.size());
  // 2006-01-02T15-04-05.000
  if (stamp.size() != 23 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' ||
      stamp[13] != '-' || stamp[16] != '-' || stamp[19] != '.') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, s, ms;
  if (!ReadNumber(stamp, 0, 4, y) || !ReadNumber(stamp, 5, 2, mo) || !ReadNumber(stamp, 8, 2, d) ||
      !ReadNumber(stamp, 11, 2, h) || !ReadNumber(stamp, 14, 2, mi) ||
      !ReadNumber(stamp, 17, 2, s) || !ReadNumber(stamp, 20, 3, ms)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses month 13 or 29 February 2023. The clock fields need their own check, as the sum
  // below would carry hour 24 into the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// Opens no file and starts no thread; both wait for the first Write.
RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  {
    // Setting the flag under the lock keeps the thread from testing its wait condition just before
    // the change and then sleeping through the notification.
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  // Joined without the lock, which the loop needs to wake up. A removal pass already under way is
  // finished first.
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

system_clock::time_point RotatingFile::Now() const {
  return options_.now ? options_.now() : system_clock::now();
}

Error RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(record.size());
  // Refused before anything is opened or moved. Past this point the record fits an empty file, so
  // one rotation is enough.
  if (length > options_.max_size) {
    return Errorf("write length %d exceeds maximum file size %d", length, options_.max_size);
  }
  if (!file_.is_open()) {
    if (Error err = OpenExistingOrNew(record.size()); !err.ok()) return err;
  }
  // Reaching the limit exactly is allowed: 7 + 3 stays in a file limited to 10. Straight after an
  // open this is false, since OpenExistingOrNew has already made room.
  if (size_ + length > options_.max_size) {
    if (Error err = Rotate(); !err.ok()) return err;
  }
  Error err = file_.Write(record);
  // Counted even when the write failed part-way: better to move aside early than to pass the limit.
  size_ += length;
  return err;
}

Error RotatingFile::OpenExistingOrNew(std::size_t write_length) {
  // Asked for on opening, so that expired files go even if this run never rotates.
  RequestCleanup();
  std::error_code ec;
  const fs::path file = FsPath(path_);
  const auto status = fs::status(file, ec);
  if (!fs::exists(status)) {
    // A missing file can itself be reported through ec, so that one code leads on to OpenNew while
    // other errors are returned.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("error getting log file info: %s", ec.message());
    }
    return OpenNew();
  }
  const auto existing_size = fs::file_size(file, ec);
  if (ec) return Errorf("error getting log file info: %s", ec.message());
  if (static_cast<std::int64_t>(existing_size) + static_cast<std::int64_t>(write_length) >
      options_.max_size) {
    return Rotate();
  }
  auto opened = platform::AppendFile::OpenExisting(path_);
  if (!opened.ok()) return OpenNew();  // start afresh when the old file cannot be appended to
  file_ = std::move(opened.value);
  size_ = static_cast<std::int64_t>(existing_size);
  return {};
}

// Never truncates what is at path_: a file found there is renamed first, including one that could
// not be opened for appending.
Error RotatingFile::OpenNew() {
  const auto [dir, name] = SplitPath(path_);
  if (Error err = platform::MakeDirectories(dir, kFolderMode); !err.ok()) {
    return Errorf("can't make directories for new logfile: %v", err);
  }
  std::uint32_t mode = kNewFileMode;
  std::error_code ec;
  const fs::path file = FsPath(path_);
  const auto status = fs::status(file, ec);
  if (!ec && fs::exists(status)) {
    // Read before the rename, while path_ still names the old file.
    mode = static_cast<std::uint32_t>(status.permissions()) & 07777;
    fs::rename(file, FsPath(RotatedName(path_, Now())), ec);
    if (ec) return Errorf("can't rename log file: %s", ec.message());
  }
  auto created = platform::AppendFile::Create(path_, mode);
  if (!created.ok()) return Errorf("can't open new logfile: %v", created.err);
  file_ = std::move(created.value);
  size_ = 0;
  return {};
}

Error RotatingFile::Rotate() {
  // Closed before the rename, which Windows can refuse for an open file.
  file_.Close();
  if (Error err = OpenNew(); !err.ok()) return err;
  RequestCleanup();
  return {};
}

// Sets a flag and wakes the thread, so the writer does not wait for the folder scan. Requests made
// before a pass starts merge into one.
void RotatingFile::RequestCleanup() {
  if (options_.max_age <= system_clock::duration::zero()) return;
  {
    std::lock_guard lock(cleanup_mu_);
    if (stopping_) return;
    cleanup_pending_ = true;
    // Tested under cleanup_mu_, so a second thread is not started. The new thread waits for the
    // same mutex until this block ends.
    if (!cleanup_thread_.joinable()) {
      try {
        cleanup_thread_ = std::thread([this] { CleanupLoop(); });
      } catch (const std::system_error&) {
        // No task could be started: old files stay until a later request.
        cleanup_pending_ = false;
        return;
      }
    }
  }
  cleanup_cv_.notify_all();
}

void RotatingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_pending_; });
    // Stopping wins over a pending request, which is then dropped.
    if (stopping_) return;
    // Cleared before the pass, so a request made during it leads to another pass.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    // Released during the disk work so that RequestCleanup, called with mu_ held, does not stall
    // writers.
    lock.unlock();
    RemoveExpired();
    lock.lock();
    cleanup_running_ = false;
    // Wakes WaitForCleanup, which waits on the same condition variable.
    cleanup_cv_.notify_all();
  }
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] {
    return stopping_ || !cleanup_thread_.joinable() || (!cleanup_pending_ && !cleanup_running_);
  });
}

// Runs without a lock: it reads only path_ and options_, which are const.
void RotatingFile::RemoveExpired() {
  const auto [dir, name] = SplitPath(path_);
  const auto cutoff = Now() - options_.max_age;
  // Collected first and removed afterwards, because it is unspecified whether a running iterator
  // notices removals.
  std::vector<fs::path> expired;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing out of the thread, which would
  // end the process.
  for (fs::directory_iterator it(FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Folders are skipped because fs::remove would delete an empty one.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const auto when = RotatedTime(Utf8(it->path().filename()), name);
    // A file exactly max_age old is kept.
    if (when && *when < cutoff) expired.push_back(it->path());
  }
  // Failures are not reported anywhere: the log has no log of its own.
  for (const auto& path : expired) fs::remove(path, ec);
}

}  // namespace lxu
