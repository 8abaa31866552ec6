#include "update/staging_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lxu::staging_layout {
namespace {

constexpr char kVersion[] = "1.0.0.1";

struct LayoutCase {
  PathRules rules;
  std::string root, staging;
  std::string path, name, zip;
  // What each function gives.
  std::string download, extraction, live, versioned, copy_from, copy_to, folder, target;
};

// The installation and the staging folder as each build sees them: on Windows the temporary
// folder comes with backslashes and "LxUpdateTemp" is joined to it with "/".
const std::vector<LayoutCase> kCases = {
    {PathRules::kPosix, "/opt/app", "/tmp/LxUpdateTemp", "1.0.0.1/bin", "a.dll", "a.dll.zip",
     "/tmp/LxUpdateTemp/1.0.0.1/bin/a.dll.zip", "/tmp/LxUpdateTemp/1.0.0.1/bin/a.dll.zip",
     "/opt/app/current/bin/a.dll", "/opt/app/1.0.0.1/bin/a.dll", "/opt/app/1.0.0.1/bin/a.dll",
     "/opt/app/current/bin/a.dll", "/opt/app/current/bin", "/opt/app/current/bin/a.dll"},
    // Linux reads a manifest's "\" as "/" for the package and for what it places, but planning
    // tests the name as given.
    {PathRules::kPosix, "/opt/app", "/tmp/LxUpdateTemp", "1.0.0.1\\lib", "b.so", "b.zip",
     "/tmp/LxUpdateTemp/1.0.0.1/lib/b.zip", "/tmp/LxUpdateTemp/1.0.0.1/lib/b.zip",
     "/opt/app/current\\lib/b.so", "/opt/app/1.0.0.1\\lib/b.so", "/opt/app/1.0.0.1/lib/b.so",
     "/opt/app/current/lib/b.so", "/opt/app/current/lib", "/opt/app/current/lib/b.so"},
    // Cleaning: a trailing separator, "." and ".." parts; a Path that is just the version.
    {PathRules::kPosix, "/opt/app/", "/tmp//LxUpdateTemp", "1.0.0.1/./x/..", "c.txt", "c.zip",
     "/tmp/LxUpdateTemp/1.0.0.1/c.zip", "/tmp/LxUpdateTemp/1.0.0.1/c.zip", "/opt/app/current/c.txt",
     "/opt/app/1.0.0.1/c.txt", "/opt/app/1.0.0.1/c.txt", "/opt/app/current/c.txt",
     "/opt/app/current", "/opt/app/current/c.txt"},
    {PathRules::kWindows, "C:\\app", "C:\\users\\root\\Temp/LxUpdateTemp", "1.0.0.1/bin", "a.dll",
     "a.dll.zip", "C:\\users\\root\\Temp\\LxUpdateTemp\\1.0.0.1\\bin\\a.dll.zip",
     "C:\\users\\root\\Temp/LxUpdateTemp/1.0.0.1/bin/a.dll.zip", "C:\\app\\current\\bin\\a.dll",
     "C:\\app\\1.0.0.1\\bin\\a.dll", "C:\\app\\1.0.0.1\\bin\\a.dll", "C:\\app\\current\\bin\\a.dll",
     "C:\\app/current/bin", "C:\\app/current/bin/a.dll"},
    // Windows keeps the manifest's "\": a separator for the platform joins, an ordinary
    // character for the "/" joins.
    {PathRules::kWindows, "C:\\app", "C:\\users\\root\\Temp/LxUpdateTemp", "1.0.0.1\\lib", "b.dll",
     "b.zip", "C:\\users\\root\\Temp\\LxUpdateTemp\\1.0.0.1\\lib\\b.zip",
     "C:\\users\\root\\Temp/LxUpdateTemp/1.0.0.1\\lib/b.zip", "C:\\app\\current\\lib\\b.dll",
     "C:\\app\\1.0.0.1\\lib\\b.dll", "C:\\app\\1.0.0.1\\lib\\b.dll", "C:\\app\\current\\lib\\b.dll",
     "C:\\app/current\\lib", "C:\\app/current\\lib/b.dll"},
    {PathRules::kWindows, "C:\\app\\", "C:\\Temp/LxUpdateTemp", "1.0.0.1/./x/..", "c.txt", "c.zip",
     "C:\\Temp\\LxUpdateTemp\\1.0.0.1\\c.zip", "C:\\Temp/LxUpdateTemp/1.0.0.1/c.zip",
     "C:\\app\\current\\c.txt", "C:\\app\\1.0.0.1\\c.txt", "C:\\app\\1.0.0.1\\c.txt",
     "C:\\app\\current\\c.txt", "C:\\app\\/current", "C:\\app\\/current/c.txt"},
};

TEST(StagingLayout, EveryPlaceOfAnEntryUnderBothRules) {
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE((c.rules == PathRules::kWindows ? "Windows " : "POSIX ") + c.path);
    UpdateFile file;
    file.Path = c.path;
    file.Name = c.name;
    file.ZipName = c.zip;
    EXPECT_EQ(DownloadPackage(c.staging, file, c.rules), c.download);
    EXPECT_EQ(ExtractionPackage(c.staging, file, c.rules), c.extraction);
    EXPECT_EQ(PlanningLiveFile(c.root, file, kVersion, c.rules), c.live);
    EXPECT_EQ(PlanningVersionFile(c.root, file, c.rules), c.versioned);
    const CopyPlaces copy = CopyRecordPlaces(c.root, file, kVersion, c.rules);
    EXPECT_EQ(copy.origin, c.copy_from);
    EXPECT_EQ(copy.destination, c.copy_to);
    const ExtractionPlaces placed = ExtractionTarget(c.root, file, kVersion, c.rules);
    EXPECT_EQ(placed.folder, c.folder);
    EXPECT_EQ(placed.target, c.target);
    EXPECT_EQ(placed.staged, c.target + ".temp");
  }
}

TEST(StagingLayout, FoldersAndTheVersionRewrite) {
  EXPECT_EQ(StagingFolder("/tmp"), "/tmp/LxUpdateTemp");
  EXPECT_EQ(StagingFolder("C:\\users\\root\\Temp"), "C:\\users\\root\\Temp/LxUpdateTemp");
  EXPECT_EQ(UserStagingFolder("/tmp/", "1000"), "/tmp/LxUpdateTemp-1000");
  EXPECT_EQ(UserStagingFolder("C:\\Temp", "S-1-5-21-7-1001"),
            "C:\\Temp/LxUpdateTemp-S-1-5-21-7-1001");
  EXPECT_EQ(RandomStagingPrefix("/tmp/", "1000"), "/tmp/LxUpdateTemp-1000-");
  EXPECT_EQ(RandomStagingPrefix("C:\\Temp", "S-1-5-21-7-1001"),
            "C:\\Temp/LxUpdateTemp-S-1-5-21-7-1001-");
  EXPECT_EQ(LiveFolder("C:\\app"), "C:\\app/current");
  EXPECT_EQ(VersionFolder("/opt/app/", "1.0.0.0"), "/opt/app/1.0.0.0");
  EXPECT_EQ(VersionFolder("C:\\app", "1.0.0.0"), "C:\\app/1.0.0.0");
  EXPECT_EQ(OldVersionFolder("/opt/app/", "1.0.0.0", PathRules::kPosix), "/opt/app/1.0.0.0");
  EXPECT_EQ(OldVersionFolder("C:\\app/", "1.0.0.0", PathRules::kWindows), "C:\\app\\1.0.0.0");
  // Only the first occurrence is the version's folder; a Path without it is left alone.
  EXPECT_EQ(RewriteToCurrent("1.0.0.1/sub/1.0.0.1", kVersion), "current/sub/1.0.0.1");
  EXPECT_EQ(RewriteToCurrent("extras/bin", kVersion), "extras/bin");
  UpdateFile outside;
  outside.Path = "extras";
  outside.Name = "n.txt";
  EXPECT_EQ(ExtractionTarget("/opt/app", outside, kVersion, PathRules::kPosix).target,
            "/opt/app/extras/n.txt");
}

}  // namespace
}  // namespace lxu::staging_layout
