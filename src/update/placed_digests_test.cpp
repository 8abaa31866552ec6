#include "update/placed_digests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using testing::TempDir;
using testing::WriteFile;

ReplaceRecord Move(const std::string& origin, const std::string& destination,
                   const std::string& sha256 = "") {
  return {origin, destination, ReplaceOperate::OperateMove, "md5", 0, sha256};
}

TEST(PlacedDigests, TakenOnlyForMovesWhoseStagedFileNoEarlierStepTouches) {
  TempDir dir;
  const std::string a = dir / "a.temp", b = dir / "b.temp", c = dir / "c.temp";
  WriteFile(a, "new a");
  WriteFile(b, std::string(600 * 1024, 'b'));
  WriteFile(c, "new c");
  WriteFile(dir / "d", "the live d");
  const std::vector<ReplaceRecord> queue = {
      Move(a, dir / "a"),
      Move(b, dir / "b", "sha"),  // signed: both digests
      {c, dir / "c", ReplaceOperate::OperateCopy, "md5", 0, ""},
      Move(dir / "missing.temp", dir / "m"),
      Move(dir / "d", dir / "e"),  // d is also a destination below: it may change first
      Move(dir / "x.temp", dir / "d"),
  };
  PlacedDigests ahead(queue);
  struct Case {
    size_t position;
    std::string origin;
    std::string md5;  // "" for nothing
    std::string sha256;
  };
  const std::string big(600 * 1024, 'b');
  const Case cases[] = {
      {0, a, hash_wrapper::GetStringMd5("new a"), ""},
      {1, b, hash_wrapper::GetStringMd5(big), hash_wrapper::GetStringSha256(big)},
      {2, c, "", ""},                     // a copy is read after it is made
      {3, dir / "missing.temp", "", ""},  // cannot be read
      {4, dir / "d", "", ""},
      {0, b, "", ""},  // not the record at that position
      {9, a, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.position);
    const auto digests = ahead.Take(k.position, k.origin);
    if (k.md5.empty()) {
      EXPECT_FALSE(digests.has_value());
      continue;
    }
    ASSERT_TRUE(digests.has_value());
    EXPECT_EQ(digests->md5, k.md5);
    EXPECT_EQ(digests->sha256, k.sha256);
  }
}

TEST(PlacedDigests, StopsWhenDroppedBeforeEverythingIsRead) {
  TempDir dir;
  std::vector<ReplaceRecord> queue;
  for (int i = 0; i < 50; ++i) {
    // Appended rather than prefixed: GCC 12 sees an overlap that is not there in "f" + string.
    const std::string name = std::string("f").append(std::to_string(i));
    const std::string origin = dir / (name + ".temp");
    WriteFile(origin, std::string(512 * 1024, static_cast<char>('a' + i % 26)));
    queue.push_back(Move(origin, dir / name));
  }
  {
    PlacedDigests ahead(queue);
    ASSERT_TRUE(ahead.Take(0, queue[0].OriginPath).has_value());
  }  // joins without waiting for the rest (a hang here fails the test by its time limit)
  PlacedDigests again(queue);
  EXPECT_EQ(again.Take(49, queue[49].OriginPath)->md5,
            hash_wrapper::GetStringMd5(std::string(512 * 1024, static_cast<char>('a' + 49 % 26))));
}

}  // namespace
}  // namespace lxu
