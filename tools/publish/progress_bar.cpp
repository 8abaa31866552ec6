/*
 * Turns publishing counts into text for the terminal and decides whether a release is large enough
 * for a bar. The bar line uses the byte formatter for its last column, and everything is computed
 * from the arguments, with no state kept between calls.
 */
#include "publish/progress_bar.h"

#include <fmt/format.h>

namespace lxu::publish {

bool IsLargeRelease(const PublishProgress& totals) {
  constexpr std::size_t kManyFiles = 200;
  constexpr std::uint64_t kManyBytes = std::uint64_t{256} << 20;
  // Either limit is enough alone: 200 empty files or a single file of 256 MiB.
  return totals.files_total >= kManyFiles || totals.bytes_total >= kManyBytes;
}

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so 5000 TiB is shown as "5000.0 TiB" instead of
  // running off the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string RenderProgressBar(const PublishProgress& progress, std::size_t width) {
  // Bytes measure the work better than files; a release of empty files falls back to files.
  double fraction = 1.0;
  if (progress.bytes_total > 0) {
    fraction = static_cast<double>(progress.bytes_done) / static_cast<double>(progress.bytes_total);
  } else if (progress.files_total > 0) {
    fraction = static_cast<double>(progress.files_done) / static_cast<double>(progress.files_total);
  }
  // filled must not exceed width, or the unsigned width - filled below would wrap around.
  if (fraction > 1.0) fraction = 1.0;
  if (fraction < 0.0) fraction = 0.0;
  // The cast rounds down: a quarter of width 10 fills 2 cells.
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  const char* steps = progress.stage == PublishProgress::Stage::kDeltas ? "deltas" : "files";
  return fmt::format("[{}{}] {:3}%  {}/{} {}  {}/{}", std::string(filled, '#'),
                     std::string(width - filled, '.'), static_cast<int>(fraction * 100.0),
                     progress.files_done, progress.files_total, steps,
                     FormatBytes(progress.bytes_done), FormatBytes(progress.bytes_total));
}

}  // namespace lxu::publish
