/*
 * Drives the retrying rename, mode change and delete against a file-operations double that is told
 * to fail a given number of calls, on real files in a temporary folder. A recording callback takes
 * the place of the real sleep, so the waits can be counted and compared without being spent. The
 * outcome is read from the returned error, the files on disk, the recorded delays and the captured
 * log.
 */
#include "update/common/in_use_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/capture_log.h"
#include "support/failing_file_ops.h"
#include "support/temp_dir.h"
#include "utils/file_wrapper.h"

namespace lxu {
namespace {

using std::chrono::milliseconds;
using testing::FailingFileOps;

struct Case {
  const char* name;
  Error::Kind kind;
  std::intptr_t failures;  // calls that fail before one succeeds
  bool ok;
  // Waits expected, one before each retry. With six delays a call is made at most seven times: six
  // failures still end in success on the seventh call, while a file held for good gives up after
  // the same six waits.
  size_t sleeps;
};

TEST(InUseRetryOps, RetriesOnlyAFileInUseAndOnlyABoundedNumberOfTimes) {
  const Case cases[] = {
      {"released at once", Error::Kind::kInUse, 1, true, 1},
      {"released after about a second", Error::Kind::kInUse, 4, true, 4},
      {"released at the last try", Error::Kind::kInUse, 6, true, 6},
      {"held for good", Error::Kind::kInUse, 1000, false, 6},
      {"another error", Error::Kind::kOther, 1000, false, 0},
      {"missing file", Error::Kind::kNotFound, 1000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string from = dir / "a.dll", to = dir / "a.dll.bak";
    testing::WriteFile(from, "content");
    FailingFileOps inner;
    inner.FailOn(FailingFileOps::Call::kRename, 1, c.failures, c.kind);
    std::vector<milliseconds> slept;
    InUseRetryOps ops(inner, [&slept](milliseconds delay) { slept.push_back(delay); });
    testing::CaptureLog log;

    const Error err = ops.Rename(from, to);

    EXPECT_EQ(err.ok(), c.ok) << err.ToString();
    EXPECT_EQ(file_wrapper::Exists(to), c.ok);
    EXPECT_EQ(file_wrapper::Exists(from), !c.ok);
    ASSERT_EQ(slept.size(), c.sleeps);
    for (size_t i = 0; i < slept.size(); ++i) EXPECT_EQ(slept[i], kInUseRetryDelays[i]);
    EXPECT_EQ(log.lines().size(), c.sleeps);
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.level, Level::kWarn);
      EXPECT_EQ(line.msg.rfind("file in use, retrying in ", 0), 0u) << line.msg;
    }
  }
}

TEST(InUseRetryOps, DeletesAndModeChangesAreRetriedToo) {
  testing::TempDir dir;
  const std::string path = dir / "a.dll";
  testing::WriteFile(path, "content");
  FailingFileOps inner;
  int slept = 0;
  InUseRetryOps ops(inner, [&slept](milliseconds) { ++slept; });

  inner.FailOn(FailingFileOps::Call::kSetMode, 1, 2, Error::Kind::kInUse);
  EXPECT_TRUE(ops.SetMode(path, 0644).ok());
  inner.FailOn(FailingFileOps::Call::kRemove, 1, 3, Error::Kind::kInUse);
  EXPECT_TRUE(ops.Remove(path).ok());
  EXPECT_FALSE(file_wrapper::Exists(path));
  // Two failures of the mode change and three of the delete cost one wait each, 2 + 3 = 5.
  EXPECT_EQ(slept, 5);
}

}  // namespace
}  // namespace lxu
