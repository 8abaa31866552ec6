#include "update/update_zip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/staging_layout.h"
#include "update/update_download.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::FileEntry;
using testing::FolderEntry;
using testing::LogLine;
using testing::PatchDeclaredSize;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;
using testing::ZipEntry;

class Extraction : public ::testing::Test {
 protected:
  // Stages a package for `name` in folder `path` whose single entry `entry` holds `content`.
  UpdateFile Stage(const std::string& path, const std::string& name, const std::string& content,
                   const std::string& entry = "") {
    UpdateFile file;
    file.Name = name;
    file.Path = path;
    file.MD5 = hash_wrapper::GetStringMd5(content);
    file.ZipName = name + ".zip";
    const std::string package = staging_layout::ExtractionPackage(staging_, file);
    fs::create_directories(fs::path(package).parent_path());
    EXPECT_EQ(WriteZip(package, {FileEntry(entry.empty() ? name : entry, content)}), "");
    return file;
  }

  std::vector<std::string> Lines(const CaptureLog& log, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  std::string root_ = dir_ / "app";
  std::string staging_ = dir_ / "LxUpdateTemp";
  UpdateRecord plan_;
};

TEST_F(Extraction, EmptyListLogsNothing) {
  CaptureLog log;
  EXPECT_TRUE(FilesExtractor({}, "1.0.0.2", staging_, root_, plan_));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Extraction, StagesBesideTheLiveFileAndQueuesMoves) {
  const UpdateFile top = Stage("1.0.0.2", "a.dll", "new a");
  const UpdateFile nested = Stage("1.0.0.2/plugins", "b.dll", "new b");
  const UpdateFile elsewhere =
      Stage("tools", "c.exe", "new c");  // no version in Path: used unchanged
  plan_.FileCommandQueue.push_back(
      {"copy-origin", "copy-destination", ReplaceOperate::OperateCopy, "h", 0, ""});
  CaptureLog log;
  ASSERT_TRUE(FilesExtractor({top, nested, elsewhere}, "1.0.0.2", staging_, root_, plan_));

  EXPECT_EQ(ReadFile(root_ + "/current/a.dll.temp"), "new a");
  EXPECT_EQ(ReadFile(root_ + "/current/plugins/b.dll.temp"), "new b");
  EXPECT_EQ(ReadFile(root_ + "/tools/c.exe.temp"), "new c");
  ASSERT_EQ(plan_.FileCommandQueue.size(), 4u);
  EXPECT_EQ(plan_.FileCommandQueue[0].OriginPath, "copy-origin");  // copies stay ahead of the moves
  const ReplaceRecord& move = plan_.FileCommandQueue[1];
  EXPECT_EQ(move.OriginPath, root_ + "/current/a.dll.temp");
  EXPECT_EQ(move.DestinationPath, root_ + "/current/a.dll");
  EXPECT_EQ(move.Operate, ReplaceOperate::OperateMove);
  EXPECT_EQ(move.FileHash, top.MD5);
  EXPECT_EQ(move.TryCount, 0);
  EXPECT_EQ(plan_.FileCommandQueue[2].DestinationPath, root_ + "/current/plugins/b.dll");
  EXPECT_EQ(plan_.FileCommandQueue[3].DestinationPath, root_ + "/tools/c.exe");

  const auto m = log.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(
      m.front(),
      "attempts to unzip the file, current number of attempts: 1, maximum number of attempts: 3");
  EXPECT_EQ(m[1],
            "start unzipping the file: a.dll.zip, zip address: " + staging_ + "/1.0.0.2/a.dll.zip");
  EXPECT_EQ(m.back(), "number of files to be unzipped: 0");
  EXPECT_TRUE(log.Contains("file [" + staging_ + "/1.0.0.2/a.dll.zip] unzip complete."));
}

TEST_F(Extraction, PackageNamingAnotherFileFailsThreeAttempts) {
  const UpdateFile file = Stage("1.0.0.2", "a.dll", "new a", "other.dll");
  CaptureLog log;
  EXPECT_FALSE(FilesExtractor({file}, "1.0.0.2", staging_, root_, plan_));
  EXPECT_TRUE(plan_.FileCommandQueue.empty());
  EXPECT_EQ(Lines(log, "attempts to unzip"),
            (std::vector<std::string>{"attempts to unzip the file, current number of attempts: 1, "
                                      "maximum number of attempts: 3",
                                      "attempts to unzip the file, current number of attempts: 2, "
                                      "maximum number of attempts: 3",
                                      "attempts to unzip the file, current number of attempts: 3, "
                                      "maximum number of attempts: 3"}));
  EXPECT_EQ(Lines(log, "number of files"),
            std::vector<std::string>(3, "number of files to be unzipped: 1"));
  // The other entry is unpacked beside it all the same, never queued, and taken back with the
  // package that failed.
  EXPECT_FALSE(fs::exists(root_ + "/current/other.dll.temp"));
  EXPECT_FALSE(fs::exists(root_ + "/current/a.dll.temp"));
}

TEST_F(Extraction, LaterAttemptsTakeOnlyTheFailures) {
  const UpdateFile good = Stage("1.0.0.2", "a.dll", "new a");
  UpdateFile bad = Stage("1.0.0.2", "b.dll", "new b");
  bad.MD5 = hash_wrapper::GetStringMd5("new b");
  for (char& c : bad.MD5)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // never matches
  CaptureLog log;
  EXPECT_FALSE(FilesExtractor({good, bad}, "1.0.0.2", staging_, root_, plan_));
  EXPECT_EQ(
      Lines(log, "start unzipping"),
      (std::vector<std::string>{
          "start unzipping the file: a.dll.zip, zip address: " + staging_ + "/1.0.0.2/a.dll.zip",
          "start unzipping the file: b.dll.zip, zip address: " + staging_ + "/1.0.0.2/b.dll.zip",
          "start unzipping the file: b.dll.zip, zip address: " + staging_ + "/1.0.0.2/b.dll.zip",
          "start unzipping the file: b.dll.zip, zip address: " + staging_ + "/1.0.0.2/b.dll.zip"}));
  // The entry that succeeded keeps its move record.
  ASSERT_EQ(plan_.FileCommandQueue.size(), 1u);
  EXPECT_EQ(plan_.FileCommandQueue[0].DestinationPath, root_ + "/current/a.dll");
}

TEST_F(Extraction, MissingPackagePassesOnlyWithAGoodStagedFile) {
  const UpdateFile file = Stage("1.0.0.2", "a.dll", "new a");
  fs::remove(staging_layout::ExtractionPackage(staging_, file));
  {
    CaptureLog log;
    EXPECT_FALSE(ExtractFile(staging_layout::ExtractionPackage(staging_, file), root_ + "/current",
                             root_ + "/current/a.dll", file.MD5, plan_));
  }
  // A staged file an earlier cycle left with the right content passes although unpacking fails.
  WriteFile(root_ + "/current/a.dll.temp", "new a");
  EXPECT_TRUE(FilesExtractor({file}, "1.0.0.2", staging_, root_, plan_));
  ASSERT_EQ(plan_.FileCommandQueue.size(), 1u);
}

TEST_F(Extraction, TargetsOutsideTheInstallRootAreRefused) {
  for (const std::string& path :
       std::vector<std::string>{"1.0.0.2/../..", "../elsewhere", "1.0.0.2/../../x/1.0.0.2"}) {
    SCOPED_TRACE(path);
    const UpdateFile file = Stage(path == "../elsewhere" ? "in" : "1.0.0.2", "a.dll", "evil");
    UpdateFile moved = file;
    moved.Path = path;
    // The package sits where the staging folder has it; only the targets are out of bounds.
    // (Windows: "/" cleaning reads the backslashed staging path as one name, which the second
    // ".." climbs over, leaving a name relative to the working folder: nothing is placed there,
    // and the targets are refused before any package is looked for all the same.)
    const fs::path placed = staging_layout::ExtractionPackage(staging_, moved);
    if (placed.is_absolute()) {
      fs::create_directories(placed.parent_path());
      fs::copy_file(staging_layout::ExtractionPackage(staging_, file), placed, fs::copy_options::overwrite_existing);
    }
    CaptureLog log;
    EXPECT_FALSE(FilesExtractor({moved}, "1.0.0.2", staging_, root_, plan_));
    int errors = 0;
    for (const auto& line : log.lines()) errors += line.level == Level::kError ? 1 : 0;
    EXPECT_EQ(errors, 3);
  }
  EXPECT_TRUE(plan_.FileCommandQueue.empty());
  // Nothing was unpacked anywhere, and no folder was made for the refused targets.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(dir_ / "current"));
  EXPECT_FALSE(fs::exists(root_));
}

// Bytes that deflate barely shrinks, so that unpacking keeps the workers busy.
std::string Noise(size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Every file below `root`, by its path relative to it, with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path().string());
    }
  }
  return out;
}

// Unpacking on several threads, also from before the download ends, must leave the log, the queue
// and the disk as one entry after the other does, with failures early in the list while later
// packages are being unpacked: a package failing its check, a damaged one, and one of two entries
// that writes another entry's staged file (which makes the rest go one at a time).
TEST_F(Extraction, WorkersLeaveWhatOneEntryAfterTheOtherLeaves) {
  constexpr size_t kSize = 1 << 20;
  std::vector<UpdateFile> files;
  files.push_back(Stage("1.0.0.2", "a.dll", Noise(kSize, 1)));
  files.push_back(Stage("1.0.0.2/plugins", "b.dll", Noise(kSize, 2)));
  UpdateFile mismatched = Stage("1.0.0.2", "c.dll", Noise(kSize, 3));
  mismatched.MD5 = hash_wrapper::GetStringMd5("something else");
  files.push_back(mismatched);
  files.push_back(Stage("1.0.0.2", "d.dll", Noise(kSize, 4)));
  {
    // Damaged in the middle of its compressed data: inflating it fails part-way.
    std::string bytes = ReadFile(staging_layout::ExtractionPackage(staging_, files.back()));
    bytes[bytes.size() / 2] ^= 0x55;
    bytes[bytes.size() / 2 + 1] ^= 0x55;
    WriteFile(staging_layout::ExtractionPackage(staging_, files.back()), bytes);
  }
  UpdateFile two = Stage("1.0.0.2", "e.dll", "");
  ASSERT_EQ(WriteZip(staging_layout::ExtractionPackage(staging_, two),
                     {FileEntry("e.dll", "new e"), FileEntry("f.dll", "f from e's package")}),
            "");
  two.MD5 = hash_wrapper::GetStringMd5("new e");
  files.push_back(two);
  files.push_back(Stage("1.0.0.2", "f.dll", Noise(kSize, 6)));
  files.push_back(Stage("1.0.0.2/plugins", "g.dll", Noise(kSize, 7)));

  struct Run {
    std::vector<LogLine> lines;
    std::vector<ReplaceRecord> queue;
    std::map<std::string, std::string> files;
    bool ok = false;
  };
  // Ahead: the first packages are proven while the workers wait, as the download does, and the
  // extraction takes over while a worker may still be on one of them.
  auto run = [&](int workers, bool ahead) {
    const std::string root = dir_ / ("app-" + std::to_string(workers) + (ahead ? "-ahead" : ""));
    UpdateRecord plan;
    CaptureLog log;
    Run out;
    if (ahead) {
      fs::create_directories(root + "/current");
      UnpackAhead early(files, "1.0.0.2", staging_, root, workers);
      for (size_t i = 0; i < 4; ++i) early.Proven(i);
      out.ok = FilesExtractor(files, "1.0.0.2", staging_, root, plan, workers, &early);
    } else {
      out.ok = FilesExtractor(files, "1.0.0.2", staging_, root, plan, workers);
    }
    for (LogLine line : log.lines()) {
      for (size_t at; (at = line.msg.find(root)) != std::string::npos;) {
        line.msg.replace(at, root.size(), "<root>");
      }
      out.lines.push_back(line);
    }
    for (ReplaceRecord record : plan.FileCommandQueue) {
      record.OriginPath = fs::relative(record.OriginPath, root).generic_string();
      record.DestinationPath = fs::relative(record.DestinationPath, root).generic_string();
      out.queue.push_back(record);
    }
    out.files = Files(root);
    return out;
  };
  const Run one = run(1, false);
  // What one entry after the other gives: c fails its check and d fails to unpack, neither
  // leaving its staged file; e's package also writes f's staged file, which f's own package then
  // writes again.
  EXPECT_FALSE(one.ok);
  ASSERT_EQ(one.queue.size(), 5u);
  EXPECT_EQ(one.files.at("current/f.dll.temp"), Noise(kSize, 6));
  EXPECT_EQ(one.files.count("current/c.dll.temp"), 0u);
  EXPECT_EQ(one.files.count("current/d.dll.temp"), 0u);
  for (const auto& [workers, ahead] : {std::pair{2, false}, {3, false}, {2, true}, {3, true}}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers" << (ahead ? ", ahead" : ""));
    const Run many = run(workers, ahead);
    EXPECT_EQ(many.ok, one.ok);
    EXPECT_EQ(many.lines, one.lines);
    ASSERT_EQ(many.queue.size(), one.queue.size());
    for (size_t i = 0; i < one.queue.size(); ++i) {
      EXPECT_EQ(many.queue[i].OriginPath, one.queue[i].OriginPath);
      EXPECT_EQ(many.queue[i].DestinationPath, one.queue[i].DestinationPath);
      EXPECT_EQ(many.queue[i].FileHash, one.queue[i].FileHash);
    }
    EXPECT_TRUE(many.files == one.files);
  }
}

// Every file below `root` whose name ends in ".temp".
std::vector<std::string> StagedBelow(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().string().ends_with(".temp")) out.push_back(entry.path().string());
  }
  return out;
}

// 64 MiB of one byte: a package of some 64 KiB.
const std::string& Flood() {
  static const std::string flood(64 << 20, 'z');
  return flood;
}
constexpr std::intptr_t kBound = 1 << 20;

// A package that unpacks far past what the manifest (or, without its size, the package's own
// header) allows fails every attempt and leaves nothing, in signed and unsigned releases alike.
TEST_F(Extraction, PackageInflatingPastItsBoundLeavesNothing) {
  int run = 0;
  for (const bool keyed : {false, true}) {
    for (const bool sized : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (keyed ? "keyed" : "unkeyed") << (sized ? ", size given" : ", no size"));
      const std::string root = dir_ / ("app" + std::to_string(run++));
      UpdateFile file = Stage("1.0.0.2", "app", "the real app");
      const std::string package = staging_layout::ExtractionPackage(staging_, file);
      ASSERT_EQ(WriteZip(package, {FileEntry("app", Flood())}), "");
      if (sized) {
        file.Size = kBound;
      } else {
        ASSERT_TRUE(PatchDeclaredSize(package, 0, static_cast<std::uint32_t>(kBound)));
      }
      if (keyed) file.Sha256 = hash_wrapper::GetStringSha256("the real app");
      CaptureLog log;
      EXPECT_FALSE(FilesExtractor({file}, "1.0.0.2", staging_, root, plan_, 1));
      EXPECT_EQ(Lines(log, "number of files"),
                std::vector<std::string>(3, "number of files to be unzipped: 1"));
      // Stopped by the bound each time, not by the check after it.
      EXPECT_EQ(Lines(log, sized ? "zip entry larger than expected: app declares 67108864 bytes, "
                                   "1048576 expected"
                                 : "error copying zip entry to file: app unpacks to more than "
                                   "1048576 bytes")
                    .size(),
                3u);
      EXPECT_EQ(StagedBelow(root), std::vector<std::string>{});
    }
  }
  EXPECT_TRUE(plan_.FileCommandQueue.empty());
}

// Signed releases take nothing from a package but the file it is for; unsigned ones keep
// unpacking the other entries beside it.
TEST_F(Extraction, OtherEntriesRefusedInSignedReleases) {
  int run = 0;
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const std::string root = dir_ / ("app" + std::to_string(run++));
    UpdateFile file = Stage("1.0.0.2", "app", "the app");
    ASSERT_EQ(WriteZip(staging_layout::ExtractionPackage(staging_, file),
                       {FileEntry("app", "the app"), FileEntry("extra", "an extra file")}),
              "");
    if (keyed) file.Sha256 = hash_wrapper::GetStringSha256("the app");
    CaptureLog log;
    EXPECT_EQ(FilesExtractor({file}, "1.0.0.2", staging_, root, plan_, 1), !keyed);
    if (keyed) {
      EXPECT_EQ(StagedBelow(root), std::vector<std::string>{});
      EXPECT_TRUE(log.Contains("zip entry not expected in the package: extra"));
    } else {
      EXPECT_EQ(ReadFile(root + "/current/app.temp"), "the app");
      EXPECT_EQ(ReadFile(root + "/current/extra.temp"), "an extra file");
    }
  }
}

// A package that fails takes back every file and folder it wrote, its other entries' included.
TEST_F(Extraction, FailedPackageLeavesNothingItWrote) {
  UpdateFile file = Stage("1.0.0.2", "app", "the app");
  const std::string big(4 << 20, 'b');
  ASSERT_EQ(WriteZip(staging_layout::ExtractionPackage(staging_, file),
                     {FileEntry("b", big), FolderEntry("plugins/"), FolderEntry("plugins/x/"),
                      FileEntry("plugins/x/c", big), FileEntry("app", "not the app")}),
            "");
  CaptureLog log;
  EXPECT_FALSE(FilesExtractor({file}, "1.0.0.2", staging_, root_, plan_, 1));
  EXPECT_EQ(StagedBelow(root_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root_ + "/current/plugins"));
  EXPECT_TRUE(fs::exists(root_ + "/current"));  // made for the entry, not by the package
}

// A staged file that fails its MD5 or its signed SHA-256 is deleted, on one thread and on
// several; the good entry beside it stays.
TEST_F(Extraction, StagedFileFailingACheckIsDeleted) {
  int run = 0;
  for (const bool sha : {false, true}) {
    for (const int workers : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << (sha ? "sha256" : "md5") << ", " << workers);
      const std::string root = dir_ / ("app" + std::to_string(run++));
      UpdateFile good = Stage("1.0.0.2", "a.dll", "new a");
      good.Sha256 = hash_wrapper::GetStringSha256("new a");
      UpdateFile bad = Stage("1.0.0.2", "b.dll", "new b");
      bad.Sha256 = hash_wrapper::GetStringSha256(sha ? "something else" : "new b");
      if (!sha) bad.MD5 = hash_wrapper::GetStringMd5("something else");
      CaptureLog log;
      UpdateRecord plan;
      EXPECT_FALSE(FilesExtractor({good, bad}, "1.0.0.2", staging_, root, plan, workers));
      const std::string kept = fs::path(root + "/current/a.dll.temp").make_preferred().string();
      EXPECT_EQ(StagedBelow(root), std::vector<std::string>{kept});
      ASSERT_EQ(plan.FileCommandQueue.size(), 1u);
    }
  }
}

// A staged file already right from an earlier cycle still passes, and a package that would
// write past its bound, or holds another entry in a signed release, does not touch it first.
TEST_F(Extraction, GoodStagedFileSurvivesARefusedPackage) {
  int run = 0;
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    const std::string root = dir_ / ("app" + std::to_string(run++));
    UpdateFile file = Stage("1.0.0.2", "app", "the app");
    file.Size = 7;
    std::vector<ZipEntry> entries = {FileEntry("app", Flood())};
    if (keyed) {
      file.Sha256 = hash_wrapper::GetStringSha256("the app");
      entries = {FileEntry("app", "the app"), FileEntry("extra", "an extra file")};
    }
    ASSERT_EQ(WriteZip(staging_layout::ExtractionPackage(staging_, file), entries), "");
    WriteFile(root + "/current/app.temp", "the app");
    CaptureLog log;
    UpdateRecord plan;
    EXPECT_TRUE(FilesExtractor({file}, "1.0.0.2", staging_, root, plan, 1));
    EXPECT_EQ(ReadFile(root + "/current/app.temp"), "the app");
    EXPECT_EQ(plan.FileCommandQueue.size(), 1u);
  }
}

// The whole list must fit the free space before anything is unpacked: what each package may
// unpack, by the manifest's size or else by the sizes its entries declare, added up.
TEST_F(Extraction, FreeSpaceIsCheckedBeforeUnpacking) {
  const std::string a(3000, 'a'), b(5000, 'b');
  UpdateFile sized = Stage("1.0.0.2", "a.dll", a);
  sized.Size = 3000;
  UpdateFile unsized = Stage("1.0.0.2/plugins", "b.dll", "");
  ASSERT_EQ(WriteZip(staging_layout::ExtractionPackage(staging_, unsized),
                     {FileEntry("b.dll", b), FileEntry("b.txt", "0123456789")}),
            "");
  unsized.MD5 = hash_wrapper::GetStringMd5(b);
  constexpr std::uint64_t kNeeded = 3000 + 5000 + 10;
  struct Case {
    Result<std::uint64_t> answer;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {{kNeeded - 1, {}},
       false,
       "not enough free space to unpack the update: 8010 bytes needed, 8009 bytes free in "},
      {{0, Error("no volume")},
       false,
       "free space to unpack the update cannot be found: no volume"},
      {{kNeeded, {}}, true, nullptr},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string root = dir_ / ("app" + std::to_string(run++));
    SCOPED_TRACE(root);
    std::vector<std::string> asked;
    const FreeSpaceQuery query = [&](const std::string& folder) {
      asked.push_back(folder);
      return c.answer;
    };
    CaptureLog log;
    UpdateRecord plan;
    EXPECT_EQ(FilesExtractor({sized, unsized}, "1.0.0.2", staging_, root, plan, 1, nullptr, query),
              c.ok);
    EXPECT_FALSE(asked.empty());
    if (c.ok) {
      EXPECT_EQ(plan.FileCommandQueue.size(), 2u);
      continue;
    }
    EXPECT_TRUE(Lines(log, "attempts to unzip").empty());
    EXPECT_FALSE(fs::exists(root));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, Level::kError);
    EXPECT_TRUE(log.lines()[0].msg.starts_with(c.line)) << log.lines()[0].msg;
  }
}

}  // namespace
}  // namespace lxu
