#include "publish/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/update_info.h"
#include "publish/release_layout.h"
#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"
#include "utils/json.h"
#include "utils/zip.h"

namespace lxu::publish {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Deterministic content that deflate cannot shrink away, several read chunks long.
std::string NoisyContent(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

struct ReleaseEntry {
  std::string relative;
  std::string content;
  mode_t mode;
};

// An even second: zip entries keep times at two-second resolution.
constexpr time_t kMtime = 1700000000;

void MakeRelease(const std::string& root, const std::vector<ReleaseEntry>& entries) {
  for (const auto& entry : entries) {
    const std::string path = root + "/" + entry.relative;
    WriteFile(path, entry.content);
    ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
  zip_uint8_t opsys = 0;
  mode_t mode = 0;
  time_t mtime = 0;
  zip_uint16_t method = 0;
};

std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> entries;
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), &zip_discard);
  if (!archive) {
    ADD_FAILURE() << "cannot open " << path << ": " << error;
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat);
    ZipEntry entry;
    entry.name = stat.name;
    entry.mtime = stat.mtime;
    entry.method = stat.comp_method;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &entry.opsys,
                                     &attributes);
    entry.mode = static_cast<mode_t>(attributes >> 16);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!file) {
      ADD_FAILURE() << "cannot read entry " << entry.name;
      continue;
    }
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file.get(), buffer, sizeof buffer)) > 0)
      entry.data.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "CRC or read failure in " << entry.name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct Inode {
  ino_t ino = 0;
  timespec mtime{};
};
Inode InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim};
}

UpdateInfo ReadManifest(const std::string& path) {
  auto info = Deserialize<UpdateInfo>(ReadFile(path));
  EXPECT_TRUE(info.ok()) << path << ": " << info.err.ToString();
  return info.value;
}

struct PublishFixture : ::testing::Test {
  TempDir dir;
  std::string release = dir / "release";
  std::string out = dir / "out";

  PublishOptions Options(const std::string& version) const {
    PublishOptions options;
    options.product = "Demo App";
    options.version = version;
    options.release_dir = release;
    options.out_dir = out;
    options.base_url = "http://127.0.0.1:8080/dl/";
    return options;
  }
};

TEST_F(PublishFixture, ManifestReadsBackAndPackagesUnpackToTheFiles) {
  const std::vector<ReleaseEntry> files = {
      {"app", "#!/bin/sh\necho app\n", 0755},
      {"bin/core.so", NoisyContent(3 << 20), 0644},
      {"bin/plugins/readonly.dat", "plugin data", 0444},
      {"empty.txt", "", 0600},
  };
  MakeRelease(release, files);
  PublishOptions options = Options("1.0.0.1");
  options.min_version = "0.9.0.0";
  options.force_update = true;
  std::vector<PublishProgress> seen;
  auto report = Publish(options, [&](const PublishProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(report.ok()) << report.err.ToString();

  const std::string manifest_path = out + "/Demo App/1.0.0.1/manifest.json";
  EXPECT_EQ(report.value.manifest_path, manifest_path);
  EXPECT_EQ(report.value.latest_version, "1.0.0.1");
  EXPECT_EQ(report.value.files, files.size());
  EXPECT_EQ(report.value.packages_written.size(), files.size());
  EXPECT_TRUE(report.value.packages_reused.empty());
  // A static host serves latest.json at the query path: the very same bytes.
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json"), ReadFile(manifest_path));

  const UpdateInfo info = ReadManifest(manifest_path);
  EXPECT_EQ(info.ProductName, "Demo App");
  EXPECT_EQ(info.Version, "1.0.0.1");
  EXPECT_EQ(info.MinVersion, "0.9.0.0");
  EXPECT_EQ(info.ForceUpdate, 1);
  ASSERT_EQ(info.Files.size(), files.size());

  // Sorted by folder, then name.
  const std::vector<std::pair<std::string, std::string>> expected_places = {
      {"1.0.0.1", "app"},
      {"1.0.0.1", "empty.txt"},
      {"1.0.0.1/bin", "core.so"},
      {"1.0.0.1/bin/plugins", "readonly.dat"}};
  for (size_t i = 0; i < info.Files.size(); ++i) {
    const UpdateFile& entry = info.Files[i];
    SCOPED_TRACE(entry.Name);
    EXPECT_EQ(entry.Path, expected_places[i].first);
    EXPECT_EQ(entry.Name, expected_places[i].second);
    // The updater finds the installed copy by putting "current" in place of the version.
    std::string live = entry.Path;
    live.replace(0, info.Version.size(), "current");
    const std::string relative = (live + "/" + entry.Name).substr(std::string("current/").size());
    const auto source = std::find_if(files.begin(), files.end(),
                                     [&](const auto& f) { return f.relative == relative; });
    ASSERT_NE(source, files.end()) << relative;

    EXPECT_EQ(entry.MD5, Md5(source->content));
    EXPECT_EQ(entry.ZipName, entry.Name + "-" + entry.MD5 + ".zip");
    EXPECT_EQ(entry.ZipUrl, "http://127.0.0.1:8080/dl/Demo%20App/packages/" + entry.ZipName);
    const std::string package = out + "/Demo App/packages/" + entry.ZipName;
    const std::string package_bytes = ReadFile(package);
    EXPECT_EQ(entry.ZipSize, static_cast<std::intptr_t>(package_bytes.size()));
    EXPECT_EQ(entry.ZipMd5, Md5(package_bytes));

    const auto zipped = ReadZip(package);
    ASSERT_EQ(zipped.size(), 1u);
    EXPECT_EQ(zipped[0].name, entry.Name);
    EXPECT_TRUE(zipped[0].data == source->content) << "content differs";
    EXPECT_EQ(zipped[0].opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(zipped[0].mode, S_IFREG | source->mode);
    EXPECT_EQ(zipped[0].mtime, kMtime);
    if (!source->content.empty()) {
      EXPECT_EQ(zipped[0].method, ZIP_CM_DEFLATE);
    }

    // The updater's own unpacking gives the staged "<name>.temp" with the file's MD5, mode and
    // time.
    const std::string target = dir / ("unpacked/" + relative);
    fs::create_directories(target);
    ASSERT_TRUE(zip_wrapper::Unzip(package, target, ".temp").ok());
    const std::string staged = target + "/" + entry.Name + ".temp";
    EXPECT_EQ(hash_wrapper::GetFileMD5(staged), entry.MD5);
    struct stat staged_info {};
    ASSERT_EQ(::stat(staged.c_str(), &staged_info), 0);
    EXPECT_EQ(staged_info.st_mode & 07777, source->mode);
    EXPECT_EQ(staged_info.st_mtime, kMtime);
  }
  // The noisy file is large enough that a package holding it must have been streamed in chunks.
  EXPECT_GT(info.Files[2].ZipSize, 3 << 20);

  ASSERT_EQ(seen.size(), files.size() + 1);
  EXPECT_EQ(seen.front().files_done, 0u);
  EXPECT_EQ(seen.back().files_done, files.size());
  EXPECT_EQ(seen.back().bytes_done, seen.back().bytes_total);
  EXPECT_EQ(seen.back().bytes_total, std::uint64_t{(3 << 20) + 19 + 11});
}

TEST_F(PublishFixture, UnchangedFilesShareTheirPackagesBetweenReleases) {
  MakeRelease(release, {{"same.dll", "unchanged", 0644}, {"bin/changing.dll", "first", 0644}});
  auto first = Publish(Options("1.0.0.1"));
  ASSERT_TRUE(first.ok()) << first.err.ToString();
  const UpdateInfo v1 = ReadManifest(out + "/Demo App/1.0.0.1/manifest.json");
  const std::string v1_manifest = ReadFile(out + "/Demo App/1.0.0.1/manifest.json");
  const std::string shared = out + "/Demo App/packages/" + v1.Files[0].ZipName;
  ASSERT_EQ(v1.Files[0].Name, "same.dll");
  // Age the package so that any rewrite would show in its time.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, shared.c_str(), old_times, 0), 0);
  const Inode before = InodeOf(shared);

  WriteFile(release + "/bin/changing.dll", "second");
  auto second = Publish(Options("1.0.0.2"));
  ASSERT_TRUE(second.ok()) << second.err.ToString();
  EXPECT_EQ(second.value.packages_reused, std::vector<std::string>{shared});
  ASSERT_EQ(second.value.packages_written.size(), 1u);
  const UpdateInfo v2 = ReadManifest(out + "/Demo App/1.0.0.2/manifest.json");
  ASSERT_EQ(v2.Files.size(), 2u);
  EXPECT_EQ(v2.Files[0].ZipName, v1.Files[0].ZipName);
  EXPECT_EQ(v2.Files[0].ZipUrl, v1.Files[0].ZipUrl);
  EXPECT_EQ(v2.Files[0].ZipMd5, v1.Files[0].ZipMd5);
  EXPECT_EQ(v2.Files[0].Path, "1.0.0.2");
  EXPECT_NE(v2.Files[1].ZipName, v1.Files[1].ZipName);
  const Inode after = InodeOf(shared);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);

  // Both releases stay side by side; latest.json follows the newer one.
  EXPECT_EQ(ReadFile(out + "/Demo App/1.0.0.1/manifest.json"), v1_manifest);
  EXPECT_TRUE(fs::is_regular_file(out + "/Demo App/packages/" + v1.Files[1].ZipName));
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json"),
            ReadFile(out + "/Demo App/1.0.0.2/manifest.json"));

  // Publishing an older version later (numerically lower; 1.0.0.10 > 1.0.0.9) keeps latest.json.
  auto older = Publish(Options("1.0.0.0"));
  ASSERT_TRUE(older.ok()) << older.err.ToString();
  EXPECT_EQ(older.value.latest_version, "1.0.0.2");
  EXPECT_EQ(older.value.packages_written.size(), 0u);
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json"),
            ReadFile(out + "/Demo App/1.0.0.2/manifest.json"));
  auto tenth = Publish(Options("1.0.0.10"));
  ASSERT_TRUE(tenth.ok()) << tenth.err.ToString();
  EXPECT_EQ(tenth.value.latest_version, "1.0.0.10");
  EXPECT_EQ(ReadManifest(out + "/Demo App/latest.json").Version, "1.0.0.10");
}

TEST_F(PublishFixture, BadInputFailsWithoutWritingAnything) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  struct Case {
    std::string what;
    std::function<void(PublishOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing release folder", [&](PublishOptions& o) { o.release_dir = dir / "nowhere"; },
       "release folder not found: " + (dir / "nowhere")},
      {"release is a file", [&](PublishOptions& o) { o.release_dir = release + "/a.dll"; },
       "release folder not found"},
      {"three numbers", [](PublishOptions& o) { o.version = "1.0.0"; }, "invalid version [1.0.0]"},
      {"five numbers", [](PublishOptions& o) { o.version = "1.0.0.1.2"; }, "invalid version"},
      {"letters", [](PublishOptions& o) { o.version = "1.0.0.x"; }, "invalid version"},
      {"empty piece", [](PublishOptions& o) { o.version = "1..0.1"; }, "invalid version"},
      {"sign", [](PublishOptions& o) { o.version = "+1.0.0.1"; }, "invalid version"},
      {"trailing space", [](PublishOptions& o) { o.version = "1.0.0.1 "; }, "invalid version"},
      {"path", [](PublishOptions& o) { o.version = "../1.0.0"; }, "invalid version"},
      {"empty", [](PublishOptions& o) { o.version = ""; }, "invalid version"},
      {"bad minimum", [](PublishOptions& o) { o.min_version = "1.0"; },
       "invalid minimum version [1.0]"},
      {"product climbs out", [](PublishOptions& o) { o.product = ".."; }, "invalid product name"},
      {"product with a folder", [](PublishOptions& o) { o.product = "a/b"; },
       "invalid product name"},
      {"empty product", [](PublishOptions& o) { o.product = ""; }, "invalid product name"},
      {"no base url", [](PublishOptions& o) { o.base_url = ""; }, "base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PublishOptions options = Options("1.0.0.1");
    c.change(options);
    auto report = Publish(options);
    EXPECT_FALSE(report.ok());
    EXPECT_NE(report.err.message().find(c.message), std::string::npos) << report.err.message();
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(PublishFixture, UnreadableFileIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  MakeRelease(release, {{"a.dll", "a", 0644}, {"locked.dll", "secret", 0000}});
  auto report = Publish(Options("1.0.0.1"));
  EXPECT_FALSE(report.ok());
  EXPECT_NE(report.err.message().find("cannot read file " + release + "/locked.dll"),
            std::string::npos)
      << report.err.message();
  EXPECT_FALSE(fs::exists(out + "/Demo App/1.0.0.1/manifest.json"));
  EXPECT_FALSE(fs::exists(out + "/Demo App/latest.json"));
}

TEST_F(PublishFixture, UnreadableFolderIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  MakeRelease(release, {{"a.dll", "a", 0644}, {"locked/b.dll", "b", 0644}});
  ASSERT_EQ(::chmod((release + "/locked").c_str(), 0), 0);
  auto report = Publish(Options("1.0.0.1"));
  EXPECT_FALSE(report.ok());
  EXPECT_NE(report.err.message().find("cannot read folder " + release + "/locked"),
            std::string::npos)
      << report.err.message();
  EXPECT_FALSE(fs::exists(out + "/Demo App/latest.json"));
}

TEST_F(PublishFixture, EmptyReleasePublishesAnEmptyFileList) {
  fs::create_directories(release);
  auto report = Publish(Options("2.0.0.0"));
  ASSERT_TRUE(report.ok()) << report.err.ToString();
  EXPECT_EQ(
      ReadFile(out + "/Demo App/latest.json"),
      R"({"productname":"Demo App","version":"2.0.0.0","minversion":"","forceupdate":0,"files":[]})");
}

}  // namespace
}  // namespace lxu::publish
