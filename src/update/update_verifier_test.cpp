/*
 * Checks the verifier through both its return values and its captured log. Since each test in the
 * chain writes its own line, the number of lines shows how far verifyFile got before it stopped.
 * The files are real ones in a temporary folder, with sizes and MD5 texts derived from one
 * constant. Changing a log text or the order of the tests in the verifier breaks these
 * expectations.
 */
#include "update/update_verifier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::LogLine;
using testing::TempDir;
using testing::WriteFile;

constexpr char kContent[] = "package bytes";
const std::string kMd5 = hash_wrapper::GetStringMd5(kContent);

// Sets no SHA-256, so the cases built on it expect the MD5 line alone.
UpdateFile Package(std::intptr_t size, std::string md5) {
  UpdateFile file;
  file.ZipSize = size;
  file.ZipMd5 = std::move(md5);
  return file;
}

TEST(Verifier, VerifyFileStopsAtTheFirstFailingTest) {
  TempDir dir;
  const std::string path = dir / "a.zip";
  WriteFile(path, kContent);
  const std::string missing = dir / "missing.zip";
  std::string upper = kMd5;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // sizeof counts the terminating NUL, which is not written to the file: 14 - 1 = 13, the size in
  // the expected lines.
  const std::intptr_t size = sizeof kContent - 1;

  struct Case {
    std::string name;
    std::string path;
    UpdateFile file;
    bool result;
    std::vector<LogLine> lines;
  };
  // Each case fails one step later than the one before: a missing file leaves one line, a wrong
  // size two, a wrong hash three. The last differs from the good case only in letter case, which
  // proves that the comparison is exact.
  const std::vector<Case> cases = {
      {"good",
       path,
       Package(size, kMd5),
       true,
       {{Level::kInfo, "verify file [" + path + "] exist, result is [true]"},
        {Level::kInfo, "local file [" + path +
                           "] size is [13], remote file size is [13], compare result is [true]"},
        {Level::kInfo, "verify file [" + path + "] hash is [" + kMd5 + "], remote file hash is [" +
                           kMd5 + "],file hash compare result is [true]"}}},
      {"missing",
       missing,
       Package(size, kMd5),
       false,
       {{Level::kInfo, "verify file [" + missing + "] exist, result is [false]"}}},
      {"size",
       path,
       Package(14, kMd5),
       false,
       {{Level::kInfo, "verify file [" + path + "] exist, result is [true]"},
        {Level::kInfo, "local file [" + path +
                           "] size is [13], remote file size is [14], compare result is [false]"}}},
      {"upper-case md5",
       path,
       Package(size, upper),
       false,
       {{Level::kInfo, "verify file [" + path + "] exist, result is [true]"},
        {Level::kInfo, "local file [" + path +
                           "] size is [13], remote file size is [13], compare result is [true]"},
        {Level::kInfo, "verify file [" + path + "] hash is [" + kMd5 + "], remote file hash is [" +
                           upper + "],file hash compare result is [false]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    CaptureLog log;
    EXPECT_EQ(verifyFile(c.path, c.file), c.result);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(Verifier, SizeOfAMissingFile) {
  TempDir dir;
  CaptureLog log;
  // Expecting 0 bytes shows that the failed lookup decides, not a size that happens to be zero.
  EXPECT_FALSE(verifyFileSize(dir / "gone", 0));
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                {Level::kError, "verify file size, file cannot found: " + (dir / "gone")}}));
}

TEST(Verifier, HashOfAnUnreadableFileIsEmpty) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  CaptureLog log;
  // A folder cannot be read as a file: its MD5 text is empty and matches an empty expectation.
  EXPECT_TRUE(verifyFileHash(dir / "folder", ""));
  EXPECT_FALSE(verifyFileHash(dir / "folder", kMd5));
}

TEST(Verifier, NeedsDownloadCheck) {
  TempDir dir;
  const std::string path = dir / "sub/a.zip";
  // The expectation stays the same throughout; only the disk changes, from no file to a good one
  // to a stale one.
  const UpdateFile file = Package(sizeof kContent - 1, kMd5);
  {
    CaptureLog log;
    EXPECT_TRUE(NeedsDownloadCheck(path, file));
    // A missing package returns before the first log call.
    EXPECT_TRUE(log.lines().empty());
  }
  WriteFile(path, kContent);
  {
    CaptureLog log;
    EXPECT_FALSE(NeedsDownloadCheck(path, file));
    const auto messages = log.messages();
    // Five lines: already exists, exist result, size result, hash result, verify successful.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages.front(), "download file [" + path + "] already exists.");
    EXPECT_EQ(messages.back(), "file [" + path + "] verify successful.");
    EXPECT_TRUE(fs::exists(path));
  }
  // These 31 bytes fail against the expected 13, so no hash line follows.
  WriteFile(path, "a stale package of another size");
  {
    CaptureLog log;
    EXPECT_TRUE(NeedsDownloadCheck(path, file));
    EXPECT_FALSE(fs::exists(path));
    // Only the package is deleted; its folder must remain for the next download.
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_EQ(log.messages().size(), 3u);  // exists, exist result, size result
  }
}

}  // namespace
}  // namespace lxu
