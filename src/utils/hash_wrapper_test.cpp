/*
 * Checks the MD5 and SHA-256 helpers against fixed digests first, then against each other. The
 * string functions are compared with a shared table of known values, and the file and stream tests
 * then use those functions as the reference for large generated inputs. A failure in the table
 * test therefore makes the large-input results unreliable too. The last test covers paths whose
 * content cannot be read, where the result must be empty text.
 */
#include "utils/hash_wrapper.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace lxu::hash_wrapper {
namespace {

using lxu::testing::TempDir;
using lxu::testing::WriteFile;

struct Known {
  std::string text;
  std::string md5;
  // Empty means no SHA-256 is on record for this text, and the tests then skip that comparison.
  std::string sha256;
};

const std::vector<Known>& KnownDigests() {
  static const std::vector<Known> known = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b", ""},
  };
  return known;
}

TEST(GetStringMd5, KnownDigestsOfTheBytesAsTheyAre) {
  for (const Known& k : KnownDigests()) {
    EXPECT_EQ(GetStringMd5(k.text), k.md5) << k.text;
    if (!k.sha256.empty()) {
      EXPECT_EQ(GetStringSha256(k.text), k.sha256) << k.text;
    }
  }
}

TEST(GetFileMD5, WholeContent) {
  TempDir dir;
  for (size_t i = 0; i < KnownDigests().size(); ++i) {
    const std::string path = dir / ("f" + std::to_string(i));
    WriteFile(path, KnownDigests()[i].text);
    EXPECT_EQ(GetFileMD5(path), KnownDigests()[i].md5) << i;
    if (!KnownDigests()[i].sha256.empty()) {
      EXPECT_EQ(GetFileDigests(path).sha256, KnownDigests()[i].sha256) << i;
    }
  }
  // Longer than several reads (two digests then run side by side), and not a multiple of one.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // 7 is odd, so the values run through all 256 bytes before repeating; for example, i = 37 gives
  // 259 % 256 = 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  WriteFile(dir / "big", big);
  EXPECT_EQ(GetFileMD5(dir / "big"), GetStringMd5(big));
  const FileDigests both = GetFileDigests(dir / "big");
  EXPECT_EQ(both.md5, GetStringMd5(big));
  EXPECT_EQ(both.sha256, GetStringSha256(big));
  EXPECT_EQ(GetFileDigests(dir / "missing").sha256, "");
}

TEST(DigestStream, SameDigestsInAnyChunking) {
  std::string big(1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 256);
  for (const size_t chunk : {size_t{1}, size_t{4096}, size_t{65537}, big.size()}) {
    SCOPED_TRACE(chunk);
    // One-byte chunks cover only the first 5000 bytes, which limits that case to 5000 updates per
    // stream.
    const std::string_view text = chunk == 1 ? std::string_view(big).substr(0, 5000) : big;
    for (const bool sha256 : {false, true}) {
      DigestStream stream(sha256);
      for (size_t at = 0; at < text.size(); at += chunk) {
        // The last piece may be shorter: 1048579 bytes in chunks of 4096 make 256 full updates and
        // one of 3 bytes.
        stream.Update(text.data() + at, std::min(chunk, text.size() - at));
      }
      const FileDigests digests = stream.Finish();
      EXPECT_EQ(digests.md5, GetStringMd5(text));
      EXPECT_EQ(digests.sha256, sha256 ? GetStringSha256(text) : "");
    }
  }
  // Finishing without any update must give the digest of empty input, not the empty text that
  // marks a failure.
  DigestStream empty(true);
  EXPECT_EQ(empty.Finish().md5, GetStringMd5(""));
}

TEST(GetFileMD5, EmptyTextWhenTheContentCannotBeHad) {
  TempDir dir;
  EXPECT_EQ(GetFileMD5(dir / "missing"), "");
  EXPECT_EQ(GetFileMD5(dir.str()), "");  // a directory opens, but cannot be read
  WriteFile(dir / "f", "x");
  EXPECT_EQ(GetFileMD5(dir / "f/below"), "");
#ifdef _WIN32
  // Windows cannot take reading away from the owner; a file held open without sharing cannot be
  // opened again.
  const int held = _sopen((dir / "f").c_str(), _O_RDONLY, _SH_DENYRW);
  ASSERT_GE(held, 0);
  EXPECT_EQ(GetFileMD5(dir / "f"), "");
  _close(held);
#else
  // Root can read a file whatever its mode bits, so the check would fail there.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir / "f").c_str(), 0), 0);
    EXPECT_EQ(GetFileMD5(dir / "f"), "");
  }
#endif
}

}  // namespace
}  // namespace lxu::hash_wrapper
