/*
 * Checks the replacement journal from both ends: what the writer puts on disk, compared byte for
 * byte, and what the loader makes of whole, committed, torn and damaged files. Steps are
 * journalled either one at a time or all up front, and both ways must give the same line format.
 * The paths inside the records are plain text here, as neither the writer nor the loader touches
 * the files they name.
 */
#include "update/common/replace_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lxu {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The two steps that replace one file: the old a.dll is set aside first, then the new one takes
// its name. The tests rely on this order.
const CommandRecord kBackup{UpdateFileCommand::CommandBackup, "/i/current/a.dll", "/i/current/a.dll.bak"};
const CommandRecord kCreate{UpdateFileCommand::CommandCreate, "/i/current/a.dll.temp", "/i/current/a.dll"};

TEST(ReplaceJournal, WrittenLinesReadBackInOrderWithTheCommit) {
  TempDir dir;
  const std::string path = dir / "replace.journal";
  ReplaceJournalWriter writer(path);
  ASSERT_TRUE(writer.Begin("1.0.0.2").ok());
  ASSERT_TRUE(writer.Append(kBackup).ok());
  ASSERT_TRUE(writer.Append(kCreate).ok());
  EXPECT_EQ(ReadFile(path),
            "{\"UpdateVersion\":\"1.0.0.2\"}\n"
            "{\"Operation\":0,\"SourcePath\":\"/i/current/a.dll\",\"DestinationPath\":\"/i/current/a.dll.bak\"}\n"
            "{\"Operation\":1,\"SourcePath\":\"/i/current/a.dll.temp\",\"DestinationPath\":\"/i/current/a.dll\"}\n");

  // Read while the writer still has the file open. Without a commit line the entries load and
  // Committed stays false, which is the state a run cut short leaves behind.
  Result<LoadedJournal> open = LoadJournal(path);
  ASSERT_TRUE(open.ok()) << open.err.message();
  EXPECT_EQ(open.value.UpdateVersion, "1.0.0.2");
  ASSERT_EQ(open.value.Entries.size(), 2u);
  EXPECT_EQ(open.value.Entries[1].DestinationPath, "/i/current/a.dll");
  EXPECT_FALSE(open.value.Committed);

  ASSERT_TRUE(writer.Commit().ok());
  Result<LoadedJournal> done = LoadJournal(path);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value.Committed);

  ASSERT_TRUE(writer.Remove().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReplaceJournal, StepsAnnouncedUpFrontAreWrittenAtOnceAndOnlyTheyAreMade) {
  TempDir dir;
  const std::string path = dir / "replace.journal";
  const CommandRecord added{UpdateFileCommand::CommandCreate, "/i/current/b.dll.temp", "/i/current/b.dll"};
  ReplaceJournalWriter writer(path);
  ASSERT_TRUE(writer.BeginUpFront("1.0.0.2", {kBackup, kCreate, added}).ok());
  const std::string announced = ReadFile(path);
  EXPECT_EQ(announced,
            "{\"UpdateVersion\":\"1.0.0.2\"}\n"
            "{\"Operation\":0,\"SourcePath\":\"/i/current/a.dll\",\"DestinationPath\":\"/i/current/a.dll.bak\"}\n"
            "{\"Operation\":1,\"SourcePath\":\"/i/current/a.dll.temp\",\"DestinationPath\":\"/i/current/a.dll\"}\n"
            "{\"Operation\":1,\"SourcePath\":\"/i/current/b.dll.temp\",\"DestinationPath\":\"/i/current/b.dll\"}\n");

  // Only the next step announced: not a move whose backup was left out (its file went away),
  // not a step that was not announced, not one twice.
  EXPECT_FALSE(writer.Append(kCreate).ok());
  // The refused step before this did not advance the writer's position, so the backup is still the
  // next one announced and is accepted.
  EXPECT_TRUE(writer.Append(kBackup).ok());
  EXPECT_TRUE(writer.Append(kCreate).ok());
  // Operation and destination match the third announced step, but the source differs. All three
  // fields must agree, so it is refused and the position stays at 2.
  EXPECT_FALSE(writer.Append({UpdateFileCommand::CommandCreate, "/i/x.temp", "/i/current/b.dll"}).ok());
  EXPECT_TRUE(writer.Append(added).ok());
  // All three steps are made, so the position equals the number announced and no further step can
  // match, not even a repeat of the last.
  EXPECT_FALSE(writer.Append(added).ok());
  // After an up-front start, Append only compares and counts; neither accepted nor refused steps
  // add a line to the file.
  EXPECT_EQ(ReadFile(path), announced);

  Result<LoadedJournal> open = LoadJournal(path);
  ASSERT_TRUE(open.ok()) << open.err.message();
  EXPECT_EQ(open.value.Entries.size(), 3u);
  EXPECT_FALSE(open.value.Committed);
  // The commit line is still written to the file, as it does not go through the check of announced
  // steps.
  ASSERT_TRUE(writer.Commit().ok());
  EXPECT_TRUE(LoadJournal(path).value.Committed);

  // A committed journal's deletion need not wait for the device; it is gone all the same.
  ASSERT_TRUE(writer.Remove(/*flush_folder=*/false).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Remove empties the writer's path, and an empty path is what makes a writer disabled.
  EXPECT_FALSE(writer.enabled());
}

TEST(ReplaceJournal, AJournalOfAnEarlierRunIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir / "replace.journal";
  WriteFile(path, "left by an earlier run");
  ReplaceJournalWriter writer(path);
  // The writer looks for an existing file before it opens one for writing, because opening would
  // cut the old content away.
  EXPECT_FALSE(writer.Begin("1.0.0.2").ok());
  EXPECT_EQ(ReadFile(path), "left by an earlier run");
}

TEST(ReplaceJournal, TornLastLineIsDroppedOtherDamageIsAnError) {
  TempDir dir;
  const std::string path = dir / "replace.journal";
  const std::string head = "{\"UpdateVersion\":\"1.0.0.2\"}\n";
  const std::string entry =
      "{\"Operation\":0,\"SourcePath\":\"/i/a\",\"DestinationPath\":\"/i/a.bak\"}\n";

  struct Case {
    std::string content;
    bool ok;
    size_t entries;
  };
  // Whether the last line has its newline decides between torn and damaged. In the first case two
  // lines are complete and the third is not, so one entry remains. The two cases without any
  // newline load with no version and no entries. A complete line "{}" after the head parses to
  // empty paths, which the entry check refuses.
  const Case cases[] = {
      {head + entry + "{\"Operation\":1,\"Sour", true, 1},  // torn while appending
      {"", true, 0},                                      // torn before the first byte
      {"{\"UpdateVers", true, 0},                         // torn in the first line
      {head + "garbage\n" + entry, false, 0},
      {head + "{}\n", false, 0},                           // not an entry
      {head + "{\"Operation\":7,\"SourcePath\":\"/i/a\",\"DestinationPath\":\"/i/b\"}\n", false, 0},
      {"{}\n" + entry, false, 0},                          // no version
      {head + "{\"Committed\":true}\n" + entry, false, 0},  // a step after the commit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    Result<LoadedJournal> loaded = LoadJournal(path);
    EXPECT_EQ(loaded.ok(), c.ok) << loaded.err.message();
    if (c.ok) {
      EXPECT_EQ(loaded.value.Entries.size(), c.entries);
    }
  }
}

TEST(ReplaceJournal, DisabledWriterWritesNothing) {
  // No path is given, so each call below returns success before it reaches any file.
  ReplaceJournalWriter writer;
  EXPECT_FALSE(writer.enabled());
  EXPECT_TRUE(writer.Begin("1.0.0.2").ok());
  EXPECT_TRUE(writer.Append(kCreate).ok());
  EXPECT_TRUE(writer.Commit().ok());
  EXPECT_TRUE(writer.Remove().ok());
}

}  // namespace
}  // namespace lxu
