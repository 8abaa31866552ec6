/*
 * Exercises the choice of a delta and the fallback to a file's package. The first test calls the
 * chooser on entries built in memory, starting from a usable delta and spoiling one condition at a
 * time. The second runs the whole apply step against a local server and a temporary install
 * folder. It carries one set of failed URLs from call to call, because that set is the only thing
 * that stops a second attempt.
 */
#include "update/update_delta.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/capture_log.h"
#include "support/delta_maker.h"
#include "support/package_server.h"
#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The entry has no SHA-256, so it counts as unsigned unless a case sets one. ZipSize 1000 is an
// exclusive limit: a delta of 999 bytes may be used, one of 1000 may not.
UpdateFile FileWith(const std::vector<UpdateDelta>& deltas) {
  UpdateFile file;
  file.Name = "a.dll";
  file.MD5 = hash_wrapper::GetStringMd5("new");
  file.Size = 3;
  file.ZipSize = 1000;
  file.Deltas = deltas;
  return file;
}

TEST(ChooseDelta, TakesTheSmallestUsableDeltaForTheLiveContent) {
  const std::string live = "live content";
  const std::string liveMd5 = hash_wrapper::GetStringMd5(live);
  // `change` runs after the delta is built, so a case overrides just the fields it names and the
  // rest still match the live content.
  const auto delta = [&](std::function<void(UpdateDelta&)> change) {
    UpdateDelta d = testing::DeltaMember("zstd", live, std::string(100, 'd'), "u");
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(UpdateDelta&)> change;
    // An empty `setting` tests false and is skipped, leaving the default limits and no failed
    // URLs.
    std::function<void(UpdateFile&, DeltaOptions&, FailedDeltas&)> setting = {};
    bool chosen;
  } cases[] = {
      {"fits", [](UpdateDelta&) {}, {}, true},
      {"bsdiff fits", [](UpdateDelta& d) { d.Format = "bsdiff"; }, {}, true},
      {"another base", [](UpdateDelta& d) { d.FromMd5 = hash_wrapper::GetStringMd5("x"); }, {},
       false},
      {"another base size", [](UpdateDelta& d) { d.FromSize += 1; }, {}, false},
      {"unknown format", [](UpdateDelta& d) { d.Format = "ZSTD"; }, {}, false},
      {"md5 not hex", [](UpdateDelta& d) { d.Md5 = "../../../../../../../../../etc/x"; }, {}, false},
      {"not smaller than the package", [](UpdateDelta& d) { d.Size = 1000; }, {}, false},
      {"base above the limit", [](UpdateDelta&) {},
       [&](UpdateFile&, DeltaOptions& o, FailedDeltas&) { o.max_base_size = live.size() - 1; },
       false},
      {"base at the limit", [](UpdateDelta&) {},
       [&](UpdateFile&, DeltaOptions& o, FailedDeltas&) { o.max_base_size = live.size(); }, true},
      {"failed before", [](UpdateDelta&) {},
       [](UpdateFile&, DeltaOptions&, FailedDeltas& f) { f.insert("u"); }, false},
      {"file without a size", [](UpdateDelta&) {},
       [](UpdateFile& f, DeltaOptions&, FailedDeltas&) { f.Size = -1; }, false},
      {"signed file, delta without sha256", [](UpdateDelta& d) { d.Sha256.clear(); },
       [](UpdateFile& f, DeltaOptions&, FailedDeltas&) { f.Sha256 = std::string(64, 'a'); },
       false},
      {"unsigned file, delta without sha256", [](UpdateDelta& d) { d.Sha256.clear(); }, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFile file = FileWith({delta(c.change)});
    DeltaOptions options;
    FailedDeltas failed;
    if (c.setting) c.setting(file, options, failed);
    // The result points into `file.Deltas`, so `file` has to outlive it.
    const UpdateDelta* chosen =
        ChooseDelta(file, liveMd5, static_cast<std::int64_t>(live.size()), options, failed);
    EXPECT_EQ(chosen != nullptr, c.chosen);
  }

  // Of several usable ones the smallest; those of other bases never.
  UpdateFile file = FileWith({delta([](UpdateDelta& d) { d.Size = 300; }),
                              delta([](UpdateDelta& d) { d.Size = 200; d.Url = "small"; }),
                              delta([](UpdateDelta& d) {
                                // Smallest of the three, so it would win if the base were not
                                // compared first. The choice goes 300, then 200, and this one is
                                // passed over.
                                d.Size = 10;
                                d.FromMd5 = hash_wrapper::GetStringMd5("other");
                              })});
  const UpdateDelta* chosen =
      ChooseDelta(file, liveMd5, static_cast<std::int64_t>(live.size()), {}, {});
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->Url, "small");
  EXPECT_EQ(ChooseDelta(file, "", -1, {}, {}), nullptr);  // no live file
}

TEST(ApplyDeltas, AFailedDeltaIsNotTriedAgainInTheProcess) {
  testing::TempDir dir;
  testing::PackageServer server;
  const std::string root = dir / "app";
  const std::string staging = dir / "staging";
  const std::string old(30000, 'o');
  std::string fresh = old;
  fresh.replace(100, 3, "new");
  WriteFile(root + "/current/a.dll", old);
  const std::string good = testing::ZstdDelta(old, fresh);
  std::string bad = good;
  // Flipping one bit keeps the length, so the size check cannot tell this delta from the good one
  // that the entry describes.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  server.Serve("/d", bad);

  UpdateFile file;
  file.Name = "a.dll";
  file.Path = "2.0";
  file.MD5 = hash_wrapper::GetStringMd5(fresh);
  file.Size = static_cast<std::intptr_t>(fresh.size());
  file.ZipSize = 20000;
  file.Deltas = {testing::DeltaMember("zstd", old, good, server.Url("/d"))};
  const std::vector<std::string> liveMd5 = {hash_wrapper::GetStringMd5(old)};

  // Declared outside the loop to outlive a cycle, while the plan starts empty each time, as it
  // does in the engine.
  FailedDeltas failed;
  for (int cycle = 0; cycle < 2; ++cycle) {
    UpdateRecord plan;
    testing::CaptureLog log;
    const std::vector<UpdateFile> left =
        ApplyDeltas({file}, liveMd5, "2.0", staging, root, plan, {}, {}, failed);
    // The entry comes back both times by different routes: first because the delta failed, then
    // because its URL is in `failed` and no delta is chosen.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(plan.FileCommandQueue.empty());
    EXPECT_FALSE(std::filesystem::exists(root + "/current/a.dll.temp"));
    // The server's count is cumulative, so 1 after the second pass means that pass sent no
    // request.
    EXPECT_EQ(server.Requests("/d"), 1);
  }
  EXPECT_TRUE(failed.contains(server.Url("/d")));

  // The same file with a good delta at another address is made by it.
  server.Serve("/good", good);
  // Failures are remembered by URL, not by file, so a new address makes the same entry eligible
  // again with the same `failed` set.
  file.Deltas[0].Url = server.Url("/good");
  UpdateRecord plan;
  EXPECT_TRUE(ApplyDeltas({file}, liveMd5, "2.0", staging, root, plan, {}, {}, failed).empty());
  EXPECT_EQ(ReadFile(root + "/current/a.dll.temp"), fresh);
  ASSERT_EQ(plan.FileCommandQueue.size(), 1u);
  // Applying only stages the result and queues the move; the live file is not replaced here.
  EXPECT_EQ(plan.FileCommandQueue[0].OriginPath, root + "/current/a.dll.temp");
  EXPECT_EQ(plan.FileCommandQueue[0].DestinationPath, root + "/current/a.dll");
}

}  // namespace
}  // namespace lxu
