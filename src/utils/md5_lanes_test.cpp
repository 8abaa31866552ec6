#include "utils/md5_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"

namespace lxu::hash_wrapper {
namespace {

using lxu::testing::TempDir;
using lxu::testing::WriteFile;

std::string Content(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Hands out `paths` in order, each tagged with its index; `next` counts those handed out.
std::function<std::optional<FileToHash>()> HandOut(const std::vector<std::string>& paths,
                                                   size_t& next) {
  return [&paths, &next]() -> std::optional<FileToHash> {
    if (next == paths.size()) return std::nullopt;
    const size_t tag = next++;
    return FileToHash{tag, paths[tag]};
  };
}

// Every file's digest, by tag, as HashFilesMD5 reports them; fails on a tag reported twice.
std::map<size_t, std::string> HashAll(const std::vector<std::string>& paths) {
  std::map<size_t, std::string> out;
  size_t next = 0;
  HashFilesMD5(HandOut(paths, next), [&](size_t tag, std::string md5) {
    EXPECT_TRUE(out.emplace(tag, std::move(md5)).second) << "tag " << tag << " twice";
  });
  return out;
}

TEST(HashFilesMD5, SameDigestsAsOneStreamPerFile) {
  TempDir dir;
  // Lengths on each side of the padding's one- and two-block cases and of the read size, in a mix
  // that keeps lanes finishing at different times, more files than lanes.
  std::vector<size_t> sizes = {
      0,   1,   55,   56,    57,    63,    64,    65,     119,    120,     127,
      128, 129, 1000, 65535, 65536, 65537, 65600, 131072, 200003, 1 << 20, 3 * 1048576 + 17};
  for (unsigned i = 0; i < 3 * kMd5Lanes; ++i) sizes.push_back((i * 7919u) % 70000u);
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string content = Content(sizes[i], static_cast<unsigned>(i));
    paths.push_back(dir / (std::to_string(i) + ".bin"));
    WriteFile(paths.back(), content);
    expected.push_back(GetStringMd5(content));
  }
  // What cannot be read: nothing there, a directory, a path below a file.
  for (const std::string& bad : {dir / "missing", dir.str(), dir / "1.bin/below"}) {
    paths.push_back(bad);
    expected.push_back("");
  }
  const std::map<size_t, std::string> got = HashAll(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(got.at(i), expected[i])
        << paths[i] << " (" << (i < sizes.size() ? sizes[i] : 0) << " bytes)";
  }
  EXPECT_EQ(got.at(0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashFilesMD5, CancelLeavesTheOpenFilesUnreported) {
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 2 * kMd5Lanes; ++i) {
    paths.push_back(dir / (std::to_string(i) + ".bin"));
    WriteFile(paths.back(), Content(i == 0 ? 100 : 512 * 1024, static_cast<unsigned>(i)));
  }
  std::atomic<bool> cancel{false};
  size_t next = 0;
  std::vector<size_t> reported;
  HashFilesMD5(
      HandOut(paths, next),
      [&](size_t tag, std::string md5) {
        EXPECT_FALSE(cancel.load()) << "reported after the cancel";
        EXPECT_EQ(md5, GetFileMD5(paths[tag]));
        reported.push_back(tag);
        cancel.store(true);  // the first to finish is the small one; the large ones are open
      },
      &cancel);
  EXPECT_EQ(reported, std::vector<size_t>{0});
  EXPECT_EQ(next, kMd5Lanes);
}

}  // namespace
}  // namespace lxu::hash_wrapper
