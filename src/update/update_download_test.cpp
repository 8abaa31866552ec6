#include "update/update_download.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/file_ops.h"
#include "platform/private_dir.h"
#include "platform/system_paths.h"
#include "support/capture_log.h"
#include "support/package_server.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"
#include "update/staging_folder.h"
#include "update/staging_layout.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::JoinNative;
using testing::kWindows;
using testing::LogLine;
using testing::PackageServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

UpdateFile Entry(const std::string& path, const std::string& name, const std::string& content) {
  UpdateFile file;
  file.Path = path;
  file.Name = name;
  file.MD5 = hash_wrapper::GetStringMd5(content);
  return file;
}

std::vector<std::string> Names(const std::vector<UpdateFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.Name);
  return names;
}

TEST(Planning, FetchCopyOrNothing) {
  TempDir dir;
  const std::string r = dir / "app";
  auto at = [&](const std::string& relative) { return r + "/" + relative; };
  WriteFile(at("current/same.dll"), "same");
  WriteFile(at("1.0.0.2/same.dll"), "same");  // version copy matches: copy record
  WriteFile(at("current/changed.dll"), "old");
  WriteFile(at("current/bin/only-live.dll"), "live");  // no version copy: nothing to do
  WriteFile(at("root-level.dll"), "root");
  WriteFile(at("current/stale-version.dll"), "v2");
  WriteFile(at("1.0.0.2/stale-version.dll"), "something else");
  WriteFile(at("current/case.dll"), "case");
  // Beside the install root, as a Path climbing out of it would name them.
  WriteFile(dir / "current/outside.dll", "out");
  WriteFile(dir / "1.0.0.2/outside.dll", "out");
  fs::create_directories(at("current/unreadable.dll"));  // reads as the empty MD5 text

  UpdateFile upper = Entry("1.0.0.2", "case.dll", "case");
  for (char& c : upper.MD5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  UpdateFile unreadable = Entry("1.0.0.2", "unreadable.dll", "");
  unreadable.MD5 = "";
  const std::vector<UpdateFile> files = {
      Entry("1.0.0.2", "same.dll", "same"),
      Entry("1.0.0.2", "changed.dll", "new"),
      Entry("1.0.0.2", "new.dll", "new file"),
      Entry("1.0.0.2/bin", "only-live.dll", "live"),
      Entry("", "root-level.dll", "root"),  // no Path: never a copy record
      Entry("1.0.0.2", "stale-version.dll", "v2"),
      upper,
      unreadable,
      // The version place climbs out of the install root: no copy from there.
      Entry("../1.0.0.2", "outside.dll", "out"),
  };
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead);
    UpdateRecord plan;
    CaptureLog log;
    // The live files' digests taken ahead (beside the copy of "current") decide the same.
    std::optional<LiveDigests> live;
    if (ahead) live.emplace(files, "1.0.0.2", r);
    const auto fetch =
        determineUpdateActions("1.0.0.2", files, r, plan, live ? &*live : nullptr);
    EXPECT_EQ(Names(fetch), (std::vector<std::string>{"changed.dll", "new.dll", "case.dll"}));
    ASSERT_EQ(plan.FileCommandQueue.size(), 1u);
    const ReplaceRecord& copy = plan.FileCommandQueue[0];
    // Planning joins with the platform's separator.
    EXPECT_EQ(copy.OriginPath, JoinNative(r, "1.0.0.2/same.dll"));
    EXPECT_EQ(copy.DestinationPath, JoinNative(r, "current/same.dll"));
    EXPECT_EQ(copy.Operate, ReplaceOperate::OperateCopy);
    EXPECT_EQ(copy.FileHash, hash_wrapper::GetStringMd5("same"));
    EXPECT_EQ(copy.TryCount, 0);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(Planning, ManyEntriesKeepManifestOrder) {
  TempDir root;
  std::vector<UpdateFile> files;
  std::vector<std::string> expected_fetch;
  std::vector<std::string> expected_copies;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dll";
    const std::string content = "content " + std::to_string(i);
    files.push_back(Entry("2.0.0.0/lib", name, content));
    if (i % 3 == 0) {
      expected_fetch.push_back(name);
    } else {
      WriteFile(root / ("current/lib/" + name), content);
      if (i % 3 == 1) {
        WriteFile(root / ("2.0.0.0/lib/" + name), content);
        expected_copies.push_back(JoinNative(root.str(), "current/lib/" + name));
      }
    }
  }
  UpdateRecord plan;
  plan.FileCommandQueue.push_back({"earlier", "earlier", ReplaceOperate::OperateMove, "", 0, ""});
  EXPECT_EQ(Names(determineUpdateActions("2.0.0.0", files, root.str(), plan)), expected_fetch);
  std::vector<std::string> copies;
  for (size_t i = 1; i < plan.FileCommandQueue.size(); ++i)
    copies.push_back(plan.FileCommandQueue[i].DestinationPath);
  EXPECT_EQ(plan.FileCommandQueue[0].OriginPath, "earlier");  // appended, not replaced
  EXPECT_EQ(copies, expected_copies);
}

TEST(Planning, EmptyManifest) {
  TempDir root;
  UpdateRecord plan;
  EXPECT_TRUE(determineUpdateActions("1.0.0.1", {}, root.str(), plan).empty());
  EXPECT_TRUE(plan.FileCommandQueue.empty());
}

TEST(Planning, BackslashPathIsFetched) {
  if (kWindows) {
    GTEST_SKIP() << "a backslash in a name: Windows reads it as a separator, so the entry names "
                    "the installed sub/a.dll there";
  }
  TempDir root;
  WriteFile(root / "current/sub/a.dll", "a");
  WriteFile(root / "1.0.0.2/sub/a.dll", "a");
  UpdateRecord plan;
  // The live file is looked for under a name with a backslash in it, so the entry is fetched.
  const auto fetch =
      determineUpdateActions("1.0.0.2", {Entry("1.0.0.2\\sub", "a.dll", "a")}, root.str(), plan);
  EXPECT_EQ(fetch.size(), 1u);
  EXPECT_TRUE(plan.FileCommandQueue.empty());
  UpdateFile packaged = fetch[0];
  packaged.ZipName = "a.zip";
  EXPECT_EQ(staging_layout::DownloadPackage("/tmp/LxUpdateTemp", packaged),
            "/tmp/LxUpdateTemp/1.0.0.2/sub/a.zip");
}

struct ContainmentCase {
  const char* base;
  const char* path;
  bool allow_equal;
  bool inside;
};

void ExpectContainment(const std::vector<ContainmentCase>& cases) {
  for (const ContainmentCase& c : cases) {
    EXPECT_EQ(LiesInside(c.base, c.path, c.allow_equal), c.inside)
        << "[" << c.path << "] in [" << c.base << "], equal "
        << (c.allow_equal ? "allowed" : "refused");
  }
}

TEST(LiesInside, CleanedPathBelowTheBase) {
  ExpectContainment({
      {"/srv/app", "/srv/app/current/a.dll", false, true},
      {"/srv/app/", "/srv/app/a.dll", false, true},
      {"/srv/app", "/srv/app/./bin/../a.dll", false, true},
      {"/srv/app", "/srv/app", true, true},
      {"/srv/app", "/srv/app/", false, false},
      {"/srv/app", "/srv/app/bin/..", false, false},
      {"/srv/app", "/srv/app/../app2/a.dll", false, false},
      {"/srv/app", "/srv/apps/a.dll", false, false},
      {"/srv/app", "/srv", true, false},
      {"/", "/a.dll", false, true},
      {".", "a/b.dll", false, true},
      {".", "./", true, true},
      {".", "../a.dll", false, false},
      {".", "..", true, false},
      {".", "/a.dll", false, false},
  });
}

TEST(LiesInside, WindowsRefusesNamesItReadsAsLeavingOrAliasing) {
  if (platform::kPathSeparator != '\\') {
    GTEST_SKIP() << "Windows path rules; this build is not Windows";
  }
  ExpectContainment({
      // NTFS compares names without regard to case.
      {"C:\\Apps\\LX", "c:\\apps\\lx\\current\\a.dll", false, true},
      {"C:\\Apps\\LX", "c:\\APPS\\lx", true, true},
      {"C:/Apps/LX", "C:\\Apps\\LX/bin/app.exe", false, true},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\a.b\\c", false, true},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\con1.txt", false, true},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\my con.txt", false, true},
      {"C:\\Apps\\LX", "C:\\Apps\\LXY\\a.dll", false, false},
      {"C:\\Apps\\LX", "D:\\Apps\\LX\\a.dll", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\..\\a.dll", false, false},
      // Drives, device paths, reserved names, streams and stripped trailing dots or spaces.
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\C:x", false, false},
      {"C:\\Apps\\LX", "\\\\?\\C:\\Apps\\LX\\a.dll", false, false},
      {"C:\\Apps\\LX", "\\\\.\\COM1", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\nul", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\Con.txt", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\bin\\aux", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\com1.log", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\LPT\xC2\xB9", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\a.dll:stream", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\a.dll::$DATA", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\name.", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\name ", false, false},
      {"C:\\Apps\\LX", "C:\\Apps\\LX\\dir.\\a.dll", false, false},
      {".", "C:a.dll", false, false},
      {".", "c:", false, false},
      {".", "\\\\server\\share\\a.dll", false, false},
      {".", "//server/share/a.dll", false, false},
      {".", "\\a.dll", false, false},
      {".", "bin\\nul.txt", false, false},
  });
}

TEST(StagingFolder, CreatedPrivateAndReused) {
  TempDir dir;
  auto staging = getDownloadTempPath(dir.str());
  ASSERT_TRUE(staging.ok()) << staging.err.ToString();
  EXPECT_EQ(staging.value, dir.str() + "/LxUpdateTemp");  // joined with "/" on every system
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::lstat(staging.value.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#else
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(staging.value)));
#endif
  WriteFile(dir / "LxUpdateTemp/kept.zip", "kept");
  staging = getDownloadTempPath(dir.str());
  ASSERT_TRUE(staging.ok());
  EXPECT_EQ(ReadFile(dir / "LxUpdateTemp/kept.zip"), "kept");
  if (kWindows) {
    GTEST_SKIP() << "the folder's mode: Windows keeps its privacy in an access list, not in mode "
                    "bits; only its making and reuse were checked";
  }
}

// Something at the shared name that this user cannot trust: a link, a file, another user's folder.
struct Plant {
  std::string name;
  std::function<void(const std::string& dir, const std::string& at)> plant;
  // Why this system cannot plant it, or "" when it can.
  std::string missing;
};

std::vector<Plant> Plants() {
  const std::string no_links = testing::SymlinksMissing();
  return {
      {"link to a folder",
       [](const std::string& dir, const std::string& at) {
         fs::create_directories(dir + "/elsewhere");
         ASSERT_TRUE(platform::CreateSymlink(dir + "/elsewhere", at).ok());
       },
       no_links},
      {"dangling link",
       [](const std::string& dir, const std::string& at) {
         ASSERT_TRUE(platform::CreateSymlink(dir + "/nowhere", at).ok());
       },
       no_links},
      {"plain file", [](const std::string&, const std::string& at) { WriteFile(at, "x"); }, ""},
      {"another user's folder",
       [](const std::string&, const std::string& at) {
         fs::create_directory(at);
#ifndef _WIN32
         // 65534: nobody, a user the test never runs as.
         const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
         ASSERT_EQ(::chown(at.c_str(), other, static_cast<gid_t>(-1)), 0);
#endif
       },
#ifdef _WIN32
       "handing a folder to another user needs a second account and a privilege"},
#else
       ::geteuid() != 0 ? "handing a folder to another user needs root" : ""},
#endif
  };
}

std::string UserStaging(const TempDir& dir) {
  const Result<std::string> tag = platform::CurrentUserTag();
  EXPECT_TRUE(tag.ok()) << tag.err.ToString();
#ifndef _WIN32
  EXPECT_EQ(tag.value, std::to_string(::geteuid()));
#endif
  return dir.str() + "/LxUpdateTemp-" + tag.value;
}

TEST(StagingFolder, TakenNameFallsBackToTheUsersOwnFolder) {
  std::string left_out;
  for (const Plant& p : Plants()) {
    if (!p.missing.empty()) {
      left_out += (left_out.empty() ? "" : "; ") + p.name + ": " + p.missing;
      continue;
    }
    SCOPED_TRACE(p.name);
    TempDir dir;
    const std::string shared = dir.str() + "/LxUpdateTemp";
    const std::string own = UserStaging(dir);
    p.plant(dir.str(), shared);
    CaptureLog log;
    auto got = getDownloadTempPath(dir.str());
    ASSERT_TRUE(got.ok()) << got.err.ToString();
    EXPECT_EQ(got.value, own);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(own)));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
#endif
    // The same answer every cycle, kept packages and all, and one warning for the process.
    WriteFile(own + "/kept.zip", "kept");
    got = getDownloadTempPath(dir.str());
    EXPECT_EQ(got.value, own);
    EXPECT_EQ(ReadFile(own + "/kept.zip"), "kept");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, Level::kWarn);
    EXPECT_TRUE(log.lines()[0].msg.starts_with("staging folder " + shared + " refused ("))
        << log.lines()[0].msg;
    EXPECT_TRUE(log.lines()[0].msg.ends_with("staging in " + own + " instead"))
        << log.lines()[0].msg;
    // What was planted is left alone and nothing went through it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(shared)));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere"));
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

TEST(StagingFolder, RefusedWhenTheUsersOwnFolderIsTakenToo) {
  std::string left_out;
  for (const Plant& p : Plants()) {
    if (!p.missing.empty()) {
      left_out += (left_out.empty() ? "" : "; ") + p.name + ": " + p.missing;
      continue;
    }
    SCOPED_TRACE(p.name);
    TempDir dir;
    const std::string shared = dir.str() + "/LxUpdateTemp";
    const std::string own = UserStaging(dir);
    WriteFile(shared, "x");
    p.plant(dir.str(), own);
    // Without a record a random folder could not be found again: none is made.
    auto got = getDownloadTempPath(dir.str());
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.value, "");
    EXPECT_EQ(got.err.message().find(shared + " is not a directory; per-user folder: " + own), 0u)
        << got.err.message();
    EXPECT_TRUE(got.err.message().ends_with(
        "; private folder: no record to keep a private folder's name in"))
        << got.err.message();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              fs::exists(dir / "elsewhere") ? 3 : 2);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere"));
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

// The folders and the record of one choice of the staging folder.
struct ChoiceDirs {
  std::string base, shared, own, record, prefix;
  // The random folder an earlier call made, when the row made one.
  std::string earlier;
};

// Hands `path` (made by the test) to another user: 65534, nobody, a user the test never runs as.
void HandToAnotherUser(const std::string& path) {
#ifndef _WIN32
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  ASSERT_EQ(::lchown(path.c_str(), other, static_cast<gid_t>(-1)), 0) << path;
#else
  FAIL() << "no second user here: " << path;
#endif
}

void LinkElsewhere(const ChoiceDirs& d, const std::string& at) {
  fs::create_directories(d.base + "/elsewhere");
  ASSERT_TRUE(platform::CreateSymlink(d.base + "/elsewhere", at).ok()) << at;
}

// Both guessable names taken by files: needs neither a second user nor links.
void TakeBothNames(const ChoiceDirs& d) {
  WriteFile(d.shared, "x");
  WriteFile(d.own, "x");
}

// Why this test cannot hand a folder to another user, or "" when it can.
std::string NoSecondUser() {
#ifdef _WIN32
  return "handing a folder to another user needs a second account and a privilege";
#else
  return ::geteuid() != 0 ? "handing a folder to another user needs root" : "";
#endif
}

// The random folder the first choice makes with both names taken, kept in `d.earlier`.
void MakeEarlierFolder(ChoiceDirs& d) {
  TakeBothNames(d);
  const Result<std::string> got = getDownloadTempPath(d.base, d.record);
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  ASSERT_TRUE(got.value.starts_with(d.prefix)) << got.value;
  d.earlier = got.value;
}

std::string FallbackWarning(const ChoiceDirs& d, const std::string& why_shared,
                            const std::string& why_own, const std::string& chosen) {
  return "staging folder " + d.shared + " refused (" + d.shared + why_shared +
         "), per-user folder " + d.own + " refused (" + d.own + why_own + "), staging in " +
         chosen + " instead";
}

// The random folders there are in `d.base`.
std::vector<std::string> RandomFolders(const ChoiceDirs& d) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(d.base)) {
    const std::string path = d.base + "/" + entry.path().filename().string();
    if (path.starts_with(d.prefix)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StagingFolder, ChoiceWhenNamesAreTakenOrTheRecordIsNotTrusted) {
  enum class Want { kShared, kOwn, kNewRandom, kEarlier, kError };
  enum class Needs { kNothing, kAnotherUser, kLinks };
  struct Case {
    std::string name;
    Needs needs;
    std::function<void(ChoiceDirs&)> setup;
    Want want;
    // The log lines of the call under test, given the folder it returned.
    std::function<std::vector<LogLine>(const ChoiceDirs&, const std::string& got)> lines;
  };
  auto none = [](const ChoiceDirs&, const std::string&) { return std::vector<LogLine>{}; };
  const std::vector<Case> cases = {
      {"shared name free", Needs::kNothing, [](ChoiceDirs&) {}, Want::kShared, none},
      {"shared name held by another user", Needs::kAnotherUser,
       [](ChoiceDirs& d) {
         fs::create_directory(d.shared);
         HandToAnotherUser(d.shared);
       },
       Want::kOwn,
       [](const ChoiceDirs& d, const std::string&) {
         return std::vector<LogLine>{
             {Level::kWarn, "staging folder " + d.shared + " refused (" + d.shared +
                                " is owned by another user), staging in " + d.own + " instead"}};
       }},
      {"both names held by another user's folders", Needs::kAnotherUser,
       [](ChoiceDirs& d) {
         fs::create_directory(d.shared);
         HandToAnotherUser(d.shared);
         fs::create_directory(d.own);
         HandToAnotherUser(d.own);
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn,
              FallbackWarning(d, " is owned by another user", " is owned by another user", got)}};
       }},
      {"both names links", Needs::kLinks,
       [](ChoiceDirs& d) {
         LinkElsewhere(d, d.shared);
         LinkElsewhere(d, d.own);
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn, FallbackWarning(d, " is a symbolic link", " is a symbolic link", got)}};
       }},
      {"both names files", Needs::kNothing,
       [](ChoiceDirs& d) {
         WriteFile(d.shared, "x");
         WriteFile(d.own, "x");
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn, FallbackWarning(d, " is not a directory", " is not a directory", got)}};
       }},
      {"recorded folder reused by a later call", Needs::kNothing, MakeEarlierFolder, Want::kEarlier,
       none},
      {"recorded folder replaced by another user's folder", Needs::kAnotherUser,
       [](ChoiceDirs& d) {
         MakeEarlierFolder(d);
         fs::remove(d.earlier);
         fs::create_directory(d.earlier);
         HandToAnotherUser(d.earlier);
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn, "recorded staging folder " + d.earlier + " refused (" + d.earlier +
                                " is owned by another user)"},
             {Level::kWarn, FallbackWarning(d, " is not a directory", " is not a directory", got)}};
       }},
      {"recorded folder replaced by a link", Needs::kLinks,
       [](ChoiceDirs& d) {
         MakeEarlierFolder(d);
         fs::remove(d.earlier);
         LinkElsewhere(d, d.earlier);
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn, "recorded staging folder " + d.earlier + " refused (" + d.earlier +
                                " is a symbolic link)"},
             {Level::kWarn, FallbackWarning(d, " is not a directory", " is not a directory", got)}};
       }},
      {"recorded folder removed by the clean-up", Needs::kNothing,
       [](ChoiceDirs& d) {
         MakeEarlierFolder(d);
         fs::remove(d.earlier);
       },
       Want::kNewRandom,
       [](const ChoiceDirs& d, const std::string& got) {
         return std::vector<LogLine>{
             {Level::kWarn, FallbackWarning(d, " is not a directory", " is not a directory", got)}};
       }},
  };
  // Records that must not be followed, each naming a folder of this user's own that exists.
  struct Untrusted {
    std::string name;
    std::function<std::string(const ChoiceDirs&)> content;
    // Whether the content names a folder, made here as this user's own: only its name is wrong.
    bool names_folder = true;
    // Why it is ignored, when not for the name: the record itself is refused.
    std::string why;
  };
  const std::vector<Untrusted> untrusted = {
      {"outside the temporary folder",
       [](const ChoiceDirs& d) {
         return d.base + "/elsewhere/" + fs::path(d.prefix).filename().string() + "abcdef";
       },
       true, ""},
      {"climbing out below the prefix",
       [](const ChoiceDirs& d) { return d.prefix + "abcdef/../elsewhere"; }, true, ""},
      {"another name in the temporary folder",
       [](const ChoiceDirs& d) { return d.base + "/elsewhere"; }, true, ""},
      {"random part too short", [](const ChoiceDirs& d) { return d.prefix + "abc"; }, true, ""},
      {"random part too long",
       [](const ChoiceDirs& d) {
         return d.prefix + std::string(platform::kUniqueSuffixMax + 1, 'a');
       },
       true, ""},
      {"garbage", [](const ChoiceDirs&) { return std::string("\x01\xff\n\0garbage", 11); }, false,
       ""},
      {"empty", [](const ChoiceDirs&) { return std::string(); }, false, ""},
      {"larger than a record can be",
       [](const ChoiceDirs& d) {
         return d.prefix + "abcdef" + std::string(staging_folder::kMaxRecord, '\n');
       },
       false, "larger than 4096 bytes"},
  };
  std::vector<Case> all = cases;
  for (const Untrusted& u : untrusted) {
    all.push_back(
        {"record " + u.name, Needs::kNothing,
         [u](ChoiceDirs& d) {
           TakeBothNames(d);
           const std::string named = u.content(d);
           if (u.names_folder) {
             fs::create_directories(named);
             fs::permissions(named, fs::perms::owner_all);
           }
           d.earlier = named;
           WriteFile(d.record, named + "\n");
         },
         Want::kNewRandom,
         [why = u.why](const ChoiceDirs& d, const std::string& got) {
           return std::vector<LogLine>{
               {Level::kWarn, "staging folder record " + d.record + " ignored (" +
                                  (why.empty() ? "does not name a folder " + d.prefix + "*" : why) +
                                  ")"},
               {Level::kWarn,
                FallbackWarning(d, " is not a directory", " is not a directory", got)}};
         }});
  }
  all.push_back({"record that cannot be written", Needs::kNothing,
                 [](ChoiceDirs& d) {
                   TakeBothNames(d);
                   WriteFile(d.base + "/appdata", "a file where the product folder's parent goes");
                 },
                 Want::kError, none});

  const Result<std::string> tag = platform::CurrentUserTag();
  ASSERT_TRUE(tag.ok()) << tag.err.ToString();
  std::string left_out;
  for (const Case& c : all) {
    const std::string missing = c.needs == Needs::kAnotherUser ? NoSecondUser()
                                : c.needs == Needs::kLinks     ? testing::SymlinksMissing()
                                                               : "";
    if (!missing.empty()) {
      left_out += (left_out.empty() ? "" : "; ") + c.name + ": " + missing;
      continue;
    }
    SCOPED_TRACE(c.name);
    // A failed assertion ends its row only.
    [&] {
      TempDir dir;
      ChoiceDirs d{dir.str(),
                   dir.str() + "/LxUpdateTemp",
                   dir.str() + "/LxUpdateTemp-" + tag.value,
                   dir.str() + "/appdata/Prod/staging-folder",
                   dir.str() + "/LxUpdateTemp-" + tag.value + "-",
                   ""};
      const bool failed_before = ::testing::Test::HasFatalFailure();
      c.setup(d);
      if (!failed_before && ::testing::Test::HasFatalFailure()) return;
      const std::string record_before = ReadFile(d.record);
      const std::vector<std::string> folders_before = RandomFolders(d);

      CaptureLog log;
      const Result<std::string> got = getDownloadTempPath(d.base, d.record);
      if (c.want == Want::kError) {
        EXPECT_FALSE(got.ok());
        EXPECT_EQ(got.value, "");
        EXPECT_NE(got.err.message().find("; private folder: record " + d.record + ": "),
                  std::string::npos)
            << got.err.message();
        EXPECT_EQ(RandomFolders(d), folders_before);  // the unremembered folder went again
        return;
      }
      ASSERT_TRUE(got.ok()) << got.err.ToString();
      EXPECT_EQ(log.lines(), c.lines(d, got.value));
      switch (c.want) {
        case Want::kShared:
          EXPECT_EQ(got.value, d.shared);
          break;
        case Want::kOwn:
          EXPECT_EQ(got.value, d.own);
          break;
        case Want::kEarlier:
          EXPECT_EQ(got.value, d.earlier);
          break;
        default:
          break;
      }
      if (c.want == Want::kShared || c.want == Want::kOwn) {
        // The fixed names need no record and leave none.
        EXPECT_FALSE(fs::exists(fs::symlink_status(d.record)));
        EXPECT_TRUE(RandomFolders(d).empty());
        return;
      }
      // A random folder of this user's own, private, directly in the temporary folder, remembered.
      ASSERT_TRUE(got.value.starts_with(d.prefix)) << got.value;
      const std::string suffix = got.value.substr(d.prefix.size());
      EXPECT_GE(suffix.size(), platform::kUniqueSuffixMin);
      EXPECT_LE(suffix.size(), platform::kUniqueSuffixMax);
      EXPECT_EQ(suffix.find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                std::string::npos)
          << suffix;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(got.value)));
      EXPECT_EQ(ReadFile(d.record), got.value + "\n");
      if (c.want == Want::kNewRandom) {
        EXPECT_NE(got.value, d.earlier);
        EXPECT_EQ(std::count(folders_before.begin(), folders_before.end(), got.value), 0);
      } else {
        EXPECT_EQ(ReadFile(d.record), record_before);
      }
#ifndef _WIN32
      struct stat st {};
      ASSERT_EQ(::lstat(got.value.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      ASSERT_EQ(::lstat(d.record.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_FALSE(fs::exists(d.record + ".new"));
#endif
      // The same answer for the next caller (the clean-up, the stored-plan mode), kept files and
      // all.
      WriteFile(got.value + "/kept.zip", "kept");
      log.Clear();
      const Result<std::string> again = getDownloadTempPath(d.base, d.record);
      EXPECT_EQ(again.value, got.value);
      EXPECT_EQ(ReadFile(got.value + "/kept.zip"), "kept");
      EXPECT_TRUE(log.lines().empty());
      // Nothing went through what was planted.
      EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere") ||
                  c.name.starts_with("record "));
    }();
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

class Downloads : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string staging_ = dir_ / "LxUpdateTemp";
  PackageServer server_;
  ProxyConfig proxy_;
};

TEST_F(Downloads, EmptyListNeedsNothing) {
  CaptureLog log;
  EXPECT_TRUE(downloadUpdateFiles(staging_, {}, proxy_));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Downloads, FetchesAndVerifies) {
  const UpdateFile a = server_.AddFile("1.0.0.2", "1.0.0.2/bin", "a.dll", "new a");
  CaptureLog log;
  ASSERT_TRUE(downloadUpdateFiles(staging_, {a}, proxy_));
  const std::string package = staging_ + "/1.0.0.2/bin/a.dll.zip";
  EXPECT_EQ(hash_wrapper::GetFileMD5(package), a.ZipMd5);
  const auto m = log.messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m.front(), "trying to download for the 1th time start");
  EXPECT_EQ(m[m.size() - 3], "verify file is completed.");
  EXPECT_EQ(m[m.size() - 2], "trying to download for the 1th time completed.");
  EXPECT_EQ(m.back(), "trying to download break.");
}

TEST_F(Downloads, AlwaysNotFoundGivesThreePasses) {
  UpdateFile a = server_.AddFile("1.0.0.2", "1.0.0.2", "a.dll", "a");
  a.ZipUrl = server_.Url("/packages/missing.zip");
  CaptureLog log;
  EXPECT_FALSE(downloadUpdateFiles(staging_, {a}, proxy_));
  EXPECT_EQ(server_.Requests("/packages/missing.zip"), 3);
  // As the records name it: on Windows with "\\" throughout.
  const std::string package = staging_layout::DownloadPackage(staging_, a);
  EXPECT_FALSE(fs::exists(package));
  std::vector<std::string> passes;
  for (const auto& m : log.messages()) {
    if (m.starts_with("trying to download")) passes.push_back(m);
  }
  EXPECT_EQ(passes, (std::vector<std::string>{"trying to download for the 1th time start",
                                              "trying to download for the 1th time completed.",
                                              "trying to download for the 2th time start",
                                              "trying to download for the 2th time completed.",
                                              "trying to download for the 3th time start",
                                              "trying to download for the 3th time completed.",
                                              "trying to download break."}));
  // Every pass: the download line, then a failed size test (the 404 page is not the package).
  int size_failures = 0;
  for (const auto& m : log.messages()) {
    if (m.starts_with("local file [" + package + "]") && m.ends_with("compare result is [false]"))
      ++size_failures;
  }
  EXPECT_EQ(size_failures, 3);
}

TEST_F(Downloads, ReusesAGoodPackageAndReplacesAWrongOne) {
  const UpdateFile good = server_.AddFile("1.0.0.2", "1.0.0.2", "good.dll", "good");
  const UpdateFile wrong = server_.AddFile("1.0.0.2", "1.0.0.2", "wrong.dll", "wrong");
  // Left by an earlier cycle: one proven package, one of the wrong size.
  const std::string good_package = staging_layout::DownloadPackage(staging_, good);
  const std::string wrong_package = staging_layout::DownloadPackage(staging_, wrong);
  // Staged as an earlier cycle would have.
  ASSERT_TRUE(downloadUpdateFiles(staging_, {good}, proxy_));
  WriteFile(wrong_package, "truncated");
  const int good_before = server_.Requests("/packages/1.0.0.2/good.dll.zip");

  CaptureLog log;
  ASSERT_TRUE(downloadUpdateFiles(staging_, {good, wrong}, proxy_));
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/good.dll.zip"), good_before);
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/wrong.dll.zip"), 1);
  EXPECT_EQ(hash_wrapper::GetFileMD5(wrong_package), wrong.ZipMd5);
  EXPECT_TRUE(
      log.Contains("the file [" + good_package + "] does not need to be downloaded again."));
  EXPECT_TRUE(log.Contains("file [" + good_package + "] verify successful."));
  EXPECT_TRUE(log.Contains("download file [" + wrong_package + "] already exists."));
  EXPECT_FALSE(
      log.Contains("the file [" + wrong_package + "] does not need to be downloaded again."));
}

TEST_F(Downloads, PackageOutsideTheStagingFolderIsNeverFetched) {
  UpdateFile evil = server_.AddFile("1.0.0.2", "../../escape", "a.dll", "a");
  CaptureLog log;
  EXPECT_FALSE(downloadUpdateFiles(staging_, {evil}, proxy_));
  EXPECT_TRUE(server_.paths().empty());
  EXPECT_FALSE(fs::exists(dir_ / "../escape"));
  int errors = 0;
  for (const auto& line : log.lines()) errors += line.level == Level::kError ? 1 : 0;
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace lxu
