/*
 * Checks the pure decisions behind a self-update: which manifest entries are well formed, which
 * one a running version takes, and how a program version is read out of a file's bytes. The tests
 * are tables of cases, and none of them downloads or swaps a program.
 */
#include "update/self_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/program_version.h"

namespace lxu {
namespace {

// An entry that passes every check. The cases below change it one field at a time, so a refusal
// can come from that field alone.
UpdaterEntry Valid() {
  return {"linux-x86_64", "1.2.3.4", "https://updates.example/lxupdater", 1000,
          std::string(32, 'a'), std::string(64, 'b')};
}

TEST(UpdaterEntryProblemTest, EveryFieldIsBounded) {
  EXPECT_EQ(UpdaterEntryProblem(Valid()), "");
  struct Case {
    const char* name;
    void (*change)(UpdaterEntry&);
    const char* problem;
  };
  // Each value breaks one rule and keeps the others: the md5 case has the right length and fails
  // for its capitals, and the long url has a valid scheme.
  const Case cases[] = {
      {"platform", [](UpdaterEntry& e) { e.platform = "linux-arm64"; }, "unknown platform"},
      {"version", [](UpdaterEntry& e) { e.version = "1.2.3"; }, "version is not four numbers"},
      {"version sign", [](UpdaterEntry& e) { e.version = "1.2.3.-4"; },
       "version is not four numbers"},
      {"scheme", [](UpdaterEntry& e) { e.url = "file:///etc/passwd"; },
       "url is not http or https"},
      {"space", [](UpdaterEntry& e) { e.url = "http://a/b c"; },
       "url holds spaces or control characters"},
      {"long url", [](UpdaterEntry& e) { e.url = "http://a/" + std::string(3000, 'x'); },
       "url too long"},
      {"no size", [](UpdaterEntry& e) { e.size = 0; }, "size out of bounds"},
      {"huge", [](UpdaterEntry& e) { e.size = kMaxUpdaterSize + 1; }, "size out of bounds"},
      {"md5", [](UpdaterEntry& e) { e.md5 = std::string(32, 'A'); },
       "md5 is not 32 lowercase hexadecimal digits"},
      {"no sha256", [](UpdaterEntry& e) { e.sha256.clear(); },
       "sha256 is not 64 lowercase hexadecimal digits"},
  };
  for (const Case& c : cases) {
    UpdaterEntry entry = Valid();
    c.change(entry);
    EXPECT_EQ(UpdaterEntryProblem(entry), c.problem) << c.name;
  }
  // The scheme is matched without regard to case.
  UpdaterEntry upper = Valid();
  upper.url = "HTTP://updates.example/x";
  EXPECT_EQ(UpdaterEntryProblem(upper), "");
}

TEST(ChooseUpdaterTest, HigherForThisPlatformOrLowerInARollback) {
  UpdaterEntry windows = Valid();
  windows.platform = "windows-x86";
  windows.version = "9.0.0.0";
  UpdaterEntry lower = Valid();
  lower.version = "1.0.0.0";
  UpdaterEntry higher = Valid();
  higher.version = "2.0.0.0";
  struct Case {
    std::vector<UpdaterEntry> entries;
    bool rollback;
    const char* chosen;  // version, or "" for none
  };
  const Case cases[] = {
      {{windows, higher}, false, "2.0.0.0"},
      {{windows}, false, ""},
      {{lower}, false, ""},
      {{lower}, true, "1.0.0.0"},
      {{Valid()}, true, ""},  // its own version
  };
  for (const Case& c : cases) {
    const UpdaterEntry* chosen = ChooseUpdater(c.entries, "linux-x86_64", "1.2.3.4", c.rollback);
    EXPECT_EQ(chosen == nullptr ? "" : chosen->version, c.chosen);
  }
}

TEST(ProgramVersionTest, ReadFromTheFileItsBuildMarked) {
  EXPECT_TRUE(IsPlainVersion(ProgramVersion())) << ProgramVersion();
  const std::string field = "1.2.3.4" + std::string(kProgramVersionField - 7, '\0');
  // Joined from two pieces, so no literal here holds the whole marker; a file with two markers is
  // refused, as a case below shows.
  const std::string marker = std::string("LXU-PROGRAM-") + "VERSION:";
  // The literal is split after "\x7f" because E is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(ProgramVersionIn("\x7f" "ELF..." + marker + field + "tail").value, "1.2.3.4");
  struct Case {
    std::string file;
    const char* error;
  };
  const Case cases[] = {
      {"no marker at all", "no program version marker"},
      {marker + field + marker + field, "more than one program version marker"},
      {marker + "1.2.3.4", "program version field cut short"},
      {marker + "1.2.x.4" + std::string(kProgramVersionField, '\0'),
       "program version field holds no version"},
      {marker + std::string(kProgramVersionField, '\0'), "program version field holds no version"},
  };
  for (const Case& c : cases) {
    const Result<std::string> version = ProgramVersionIn(c.file);
    EXPECT_EQ(version.err.message(), c.error) << c.file;
  }
}

}  // namespace
}  // namespace lxu
