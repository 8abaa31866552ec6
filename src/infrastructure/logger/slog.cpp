#include "infrastructure/logger/slog.h"

#include "infrastructure/logger/log_record.h"
#include "platform/log_file.h"
#include "platform/std_streams.h"

namespace lxu {

slogWrapper::slogWrapper(const std::string& path, SlogOptions options)
    : options_(std::move(options)), file_(path, options_.file) {}

slogWrapper::~slogWrapper() {
  if (installed_ && &Log() == this) SetLog(previous_);
}

void slogWrapper::Write(Level level, std::string_view message) {
  if (level < Level::kInfo) return;
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto offset =
      options_.utc_offset ? options_.utc_offset(seconds) : platform::LocalUtcOffset(seconds);
  const std::string record = FormatRecord(now, offset, level, message);

  std::lock_guard lock(mu_);
  // Both destinations are tried whatever the other did; the log has nowhere to report failures.
  lxu::Error console_err =
      options_.console ? options_.console(record) : platform::WriteStdout(record);
  console_err.IgnoreError();
  file_.Write(record).IgnoreError();
}

std::unique_ptr<slogWrapper> NewSlog(const std::string& path, SlogOptions options) {
  auto log = std::make_unique<slogWrapper>(path, std::move(options));
  log->previous_ = SetLog(log.get());
  log->installed_ = true;
  return log;
}

logger& Initialize(const std::string& path) {
  // Never destroyed: tasks may log up to the moment the process ends.
  static slogWrapper* const process_log = NewSlog(path).release();
  return *process_log;
}

}  // namespace lxu
