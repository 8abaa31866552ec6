/*
 * Exercises the plan store from the encoded record down to the file's permission bits. Plans go in
 * through the store step or straight through a manager, and are checked as raw bytes, as decoded
 * records and by the errors that reading gives. Each test works in its own temporary app-data
 * folder, passed in explicitly so that the current user's folder is not used. Permission checks
 * allow for Windows, which keeps only a read-only attribute.
 */
#include "update/common/replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using testing::kWindows;
using testing::LogLine;
using testing::ModeAsSeen;
using testing::ModeOf;
using testing::ReadFile;
using testing::SetModeBits;
using testing::TempDir;
using testing::WriteFile;

// A plan with both operations and a path holding spaces and quotes, so that the encoding has
// something to escape. The last, empty member of each record is the SHA-256 text, which has no
// JSON field and so is absent from the expected text below.
UpdateRecord TwoMovesAndACopy() {
  UpdateRecord record;
  record.UpdateVersion = "1.0.0.2";
  record.FileCommandQueue = {
      {"/opt/app/1.0.0.2/lib/a.so", "/opt/app/current/lib/a.so", ReplaceOperate::OperateCopy,
       "0123456789abcdef0123456789abcdef", 0, ""},
      {"/opt/app/current/b \"x\".dll.temp", "/opt/app/current/b \"x\".dll",
       ReplaceOperate::OperateMove, "fedcba9876543210fedcba9876543210", 0, ""},
      {"/opt/app/current/c.dll.temp", "/opt/app/current/c.dll", ReplaceOperate::OperateMove,
       "00000000000000000000000000000000", 0, ""},
  };
  return record;
}

// Must agree with the record above field for field, in the order JsonFieldsOf lists them.
// Operations appear as numbers: the copy is 1 and the moves are 0.
constexpr char kTwoMovesAndACopyJson[] =
    R"({"UpdateVersion":"1.0.0.2","FileCommandQueue":[)"
    R"({"OriginPath":"/opt/app/1.0.0.2/lib/a.so","DestinationPath":"/opt/app/current/lib/a.so","Operate":1,)"
    R"("FileHash":"0123456789abcdef0123456789abcdef","TryCount":0},)"
    R"({"OriginPath":"/opt/app/current/b \"x\".dll.temp","DestinationPath":"/opt/app/current/b \"x\".dll",)"
    R"("Operate":0,"FileHash":"fedcba9876543210fedcba9876543210","TryCount":0},)"
    R"({"OriginPath":"/opt/app/current/c.dll.temp","DestinationPath":"/opt/app/current/c.dll","Operate":0,)"
    R"("FileHash":"00000000000000000000000000000000","TryCount":0}]})";

// An app-data folder in which the product folder already exists, as the store refuses to create
// it. The temporary folder must stay the first member, because the initializers of the others use
// it.
struct StoreFixture {
  TempDir dir;
  AppDataFolder app_data{dir / "appdata"};
  std::string product_dir = dir / "appdata/Product";
  std::string plan = dir / "appdata/Product/replace.json";

  StoreFixture() { std::filesystem::create_directories(product_dir); }
};

TEST(ReplaceStore, StoresThePlanByteForByteWithMode0644) {
  StoreFixture f;
  // Fixes the umask so that the resulting mode does not depend on the environment: 022 takes away
  // only write bits for group and others, which 0644 does not have. The optional lets the mask end
  // right after the store.
  std::optional<testing::ScopedUmask> mask(std::in_place, 022);
  CaptureLog log;
  StoreReplacePlan(TwoMovesAndACopy(), "Product", f.app_data);
  mask.reset();
  EXPECT_EQ(ReadFile(f.plan), kTwoMovesAndACopyJson);
  EXPECT_EQ(ModeOf(f.plan), ModeAsSeen(0644));
  EXPECT_TRUE(log.lines().empty());

  // It reads back with the same three records in the same order.
  auto manager = NewReplaceManager("Product", f.app_data);
  ASSERT_TRUE(manager.ok()) << manager.err.ToString();
  auto bytes = manager.value.Get();
  ASSERT_TRUE(bytes.ok());
  auto back = Deserialize<UpdateRecord>(bytes.value);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.value.FileCommandQueue.size(), 3u);
  EXPECT_EQ(back.value.UpdateVersion, "1.0.0.2");
  EXPECT_EQ(back.value.FileCommandQueue[0].Operate, ReplaceOperate::OperateCopy);
  EXPECT_EQ(back.value.FileCommandQueue[1].OriginPath, "/opt/app/current/b \"x\".dll.temp");
  EXPECT_EQ(back.value.FileCommandQueue[2].FileHash, "00000000000000000000000000000000");
  for (const auto& r : back.value.FileCommandQueue) EXPECT_EQ(r.TryCount, 0);
}

TEST(ReplaceStore, EmptyQueueIsAnEmptyArrayAndASecondStoreOverwrites) {
  StoreFixture f;
  StoreReplacePlan(TwoMovesAndACopy(), "Product", f.app_data);
  UpdateRecord empty;
  empty.UpdateVersion = "2.0.0.0";
  StoreReplacePlan(empty, "Product", f.app_data);
  // The second document is much shorter than the first, so an exact match also shows that nothing
  // of the old plan is left after it.
  EXPECT_EQ(ReadFile(f.plan), R"({"UpdateVersion":"2.0.0.0","FileCommandQueue":[]})");
}

TEST(ReplaceStore, MissingProductFolderStoresNothing) {
  TempDir dir;
  CaptureLog log;
  StoreReplacePlan(TwoMovesAndACopy(), "Product", AppDataFolder(dir / "appdata"));
  // The lookup fails before any file is opened, so the single warning is the only effect and not
  // even the app-data folder appears.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{Level::kWarn, "extract error: save path is empty"}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "appdata"));
}

TEST(ReplaceStore, SaveFilePath) {
  StoreFixture f;
  // Joined with the platform's separator.
  auto path = getSaveFilePath("Product", f.app_data);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value, testing::JoinNative(f.dir.str(), "appdata/Product/replace.json"));
  // An empty product leaves the app-data folder itself.
  path = getSaveFilePath("", f.app_data);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path.value, testing::JoinNative(f.dir.str(), "appdata/replace.json"));
  // The app-data folder exists but has no such product folder, so the lookup fails with an empty
  // path, and the manager passes the same error on.
  path = getSaveFilePath("Other", f.app_data);
  EXPECT_EQ(path.err.ToString(), "save path is empty");
  EXPECT_EQ(path.value, "");
  auto manager = NewReplaceManager("Other", f.app_data);
  EXPECT_EQ(manager.err.ToString(), "save path is empty");
}

TEST(ReplaceStore, GetErrors) {
  StoreFixture f;
  // Built directly from a path, which skips the lookup of the product folder; the errors below
  // come from Get itself.
  ReplaceManager manager(f.plan);
  auto got = manager.Get();
  EXPECT_EQ(got.err.ToString(), "save path is empty");
  EXPECT_FALSE(std::filesystem::exists(f.plan));

  WriteFile(f.plan, "{}");
  // Windows has no bit that takes the reading away.
  if (!kWindows) {
    ASSERT_TRUE(SetModeBits(f.plan, 0200));
    got = manager.Get();
    EXPECT_EQ(got.err.ToString(), "save path is not readable");
  }
  // Readable but not writable is enough for Get, which checks only for reading.
  ASSERT_TRUE(SetModeBits(f.plan, 0400));
  got = manager.Get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "{}");

  // A folder in the plan's place is not a readable plan. (Windows deletes no read-only file.)
  ASSERT_TRUE(SetModeBits(f.plan, 0600));
  std::filesystem::remove(f.plan);
  std::filesystem::create_directory(f.plan);
  // The path exists, so the first check passes; it is the readability check that turns a folder
  // away.
  EXPECT_EQ(manager.Get().err.ToString(), "save path is not readable");
  if (kWindows) {
    GTEST_SKIP() << "a plan file without read permission: Windows keeps only a read-only "
                    "attribute, so every file reads as readable; that check was left out";
  }
}

TEST(ReplaceStore, ReadOnlyPlanIsNeitherOverwrittenNorRemoved) {
  StoreFixture f;
  ReplaceManager manager(f.plan);
  manager.Save("old plan, longer than the new one");
  // Shorter than the text before it, so leftover bytes would show if the file were not truncated.
  manager.Save("new");
  EXPECT_EQ(ReadFile(f.plan), "new");

  ASSERT_TRUE(SetModeBits(f.plan, 0444));
  // Save returns nothing, so a refused write shows only in the unchanged content.
  manager.Save("other");
  EXPECT_EQ(ReadFile(f.plan), "new");
  manager.Remove();
  EXPECT_TRUE(std::filesystem::exists(f.plan));

  ASSERT_TRUE(SetModeBits(f.plan, 0644));
  manager.Remove();
  EXPECT_FALSE(std::filesystem::exists(f.plan));
  manager.Remove();  // nothing there: no effect
  EXPECT_FALSE(std::filesystem::exists(f.plan));
}

TEST(ReplaceStore, ReadsAByteOrderMarkAndLowerCaseKeys) {
  // A plan as another writer might have left it: a UTF-8 byte order mark in front, keys in lower
  // case and an unknown member "extra". Decoding must skip the mark, match the keys regardless of
  // case and ignore the extra member. The hash "h" is taken as it stands, since decoding does not
  // check its form.
  const std::string stored =
      "\xEF\xBB\xBF{\"updateversion\":\"1.0.0.3\",\"filecommandqueue\":[{\"originpath\":\"/"
      "a.temp\","
      "\"destinationpath\":\"/a\",\"operate\":0,\"filehash\":\"h\",\"trycount\":0,\"extra\":1}]}";
  auto record = Deserialize<UpdateRecord>(stored);
  ASSERT_TRUE(record.ok()) << record.err.ToString();
  EXPECT_EQ(record.value.UpdateVersion, "1.0.0.3");
  ASSERT_EQ(record.value.FileCommandQueue.size(), 1u);
  EXPECT_EQ(record.value.FileCommandQueue[0].DestinationPath, "/a");
  EXPECT_EQ(record.value.FileCommandQueue[0].FileHash, "h");
}

}  // namespace
}  // namespace lxu
