/*
 * Checks MappedFile against real files in a temporary folder: content, moves, the size limit at
 * its edge, and refusals. Each refusal must leave an empty mapping and an error text that helps to
 * find the cause.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace lxu::platform {
namespace {

std::string Text(const MappedFile& file) {
  return {reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()};
}

TEST(MappedFile, ShowsTheFileAndOutlivesAMove) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a", "old content");
  // The content is 11 bytes, so this limit is met exactly and must still be accepted.
  Result<MappedFile> mapped = MappedFile::Open(dir / "a", 11);
  ASSERT_TRUE(mapped.ok()) << mapped.err.ToString();
  MappedFile moved = std::move(mapped.value);
  EXPECT_EQ(Text(moved), "old content");
  EXPECT_TRUE(mapped.value.bytes().empty());
  // Assigning an empty object runs the release path on a live mapping.
  moved = MappedFile();
  EXPECT_TRUE(moved.bytes().empty());
}

TEST(MappedFile, EmptyFileGivesAnEmptyMapping) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty", "");
  // Even a limit of 0 admits an empty file, as 0 is not more than 0.
  Result<MappedFile> mapped = MappedFile::Open(dir / "empty", 0);
  ASSERT_TRUE(mapped.ok()) << mapped.err.ToString();
  EXPECT_TRUE(mapped.value.bytes().empty());
}

TEST(MappedFile, RefusesWhatItCannotOrMustNotMap) {
  testing::TempDir dir;
  testing::WriteFile(dir / "big", "0123456789");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    // Ten bytes against the limit of 9 used below; the other two cases look for their name in the
    // message.
    std::string text;
  } cases[] = {{dir / "big", "more than the 9"},
               {dir / "missing", "missing"},
               {dir / "folder", "folder"}};
  for (const Case& c : cases) {
    Result<MappedFile> mapped = MappedFile::Open(c.path, 9);
    EXPECT_FALSE(mapped.ok()) << c.path;
    EXPECT_NE(mapped.err.ToString().find(c.text), std::string::npos) << mapped.err.ToString();
    EXPECT_TRUE(mapped.value.bytes().empty());
  }
  EXPECT_TRUE(MappedFile::Open(dir / "missing", 9).err.IsNotFound());
}

}  // namespace
}  // namespace lxu::platform
