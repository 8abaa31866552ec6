#include "publish/delta_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/package_builder.h"
#include "publish/publisher.h"
#include "publish/release_layout.h"
#include "publish/release_signing.h"
#include "support/temp_dir.h"
#include "utils/bspatch.h"
#include "utils/hash_wrapper.h"
#include "utils/zstd_delta.h"

namespace lxu::publish {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// Deterministic bytes that no compressor shrinks; `seed` picks the sequence.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  std::uint32_t state = seed;
  for (auto& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// `base` with a few bytes at `offset` replaced: what a small code change does to a file.
std::string Edited(std::string base, std::size_t offset, std::string_view text) {
  base.replace(offset, text.size(), text);
  return base;
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the client's decoders make of `delta` applied to `base`, or the error text.
std::string ApplyDelta(const std::string& format, const std::string& base,
                       const std::string& delta) {
  std::string made;
  const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
    made.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Error();
  };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
  Error err = format == "zstd"     ? zstd_delta::Apply(Bytes(base), Bytes(delta), kLimit, sink)
              : format == "bsdiff" ? bspatch::Apply(Bytes(base), Bytes(delta), kLimit, sink)
                                   : Error("unknown format " + format);
  return err.ok() ? made : "error: " + err.message();
}

struct DeltaFixture : ::testing::Test {
  TempDir dir;
  std::string release = dir / "release";
  std::string out = dir / "out";
  std::string product_dir = out + "/Demo App";

  PublishOptions Options(const std::string& version) const {
    PublishOptions options;
    options.product = "Demo App";
    options.version = version;
    options.release_dir = release;
    options.out_dir = out;
    options.base_url = "http://127.0.0.1:8080/dl/";
    return options;
  }

  // Publishes the release folder as it is now.
  PublishReport Publish(const PublishOptions& options) {
    auto report = publish::Publish(options);
    EXPECT_TRUE(report.ok()) << options.version << ": " << report.err.ToString();
    return report.value;
  }

  UpdateInfo Manifest(const std::string& version) const {
    auto info = Deserialize<UpdateInfo>(ReadFile(ManifestPath(out, "Demo App", version)));
    EXPECT_TRUE(info.ok()) << info.err.ToString();
    return info.value;
  }

  // The file of a delta's address in the output folder.
  std::string DeltaFile(const UpdateDelta& delta) const {
    const std::string prefix = "http://127.0.0.1:8080/dl/Demo%20App/deltas/";
    EXPECT_TRUE(delta.Url.starts_with(prefix)) << delta.Url;
    return product_dir + "/deltas/" + delta.Url.substr(prefix.size());
  }

  // Checks every member of `delta` against the files it joins, and that it makes `to` from
  // `from`.
  void ExpectDelta(const UpdateDelta& delta, const std::string& from, const std::string& to) {
    EXPECT_EQ(delta.FromMd5, hash_wrapper::GetStringMd5(from));
    EXPECT_EQ(delta.FromSha256, hash_wrapper::GetStringSha256(from));
    EXPECT_EQ(delta.FromSize, static_cast<std::int64_t>(from.size()));
    const std::string file = DeltaFile(delta);
    EXPECT_EQ(fs::path(file).filename().string(), hash_wrapper::GetStringSha256(from) + "-" +
                                                      hash_wrapper::GetStringSha256(to) + "." +
                                                      delta.Format);
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(delta.Size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(delta.Md5, hash_wrapper::GetStringMd5(bytes));
    EXPECT_EQ(delta.Sha256, hash_wrapper::GetStringSha256(bytes));
    EXPECT_TRUE(ApplyDelta(delta.Format, from, bytes) == to) << delta.Url;
  }
};

// One delta per distinct earlier content among the versions asked for (the highest ones), none
// for unchanged or new files; each applies back to the new file with the client's decoders.
TEST_F(DeltaFixture, OneDeltaPerDistinctEarlierContentOfTheLastVersions) {
  const std::string base = Noise(256 * 1024, 1);
  const std::string same = Noise(64 * 1024, 2);
  const std::map<std::string, std::string> contents = {{"1.0.0.0", Edited(base, 100, "zero")},
                                                       {"1.0.0.1", Edited(base, 5000, "first")},
                                                       {"1.0.0.2", Edited(base, 9000, "second")},
                                                       {"1.0.0.3", Edited(base, 5000, "first")}};
  for (const auto& [version, content] : contents) {
    WriteFile(release + "/bin/core.so", content);
    WriteFile(release + "/same.dat", same);
    const PublishReport report = Publish(Options(version));
    EXPECT_EQ(report.deltas_dropped, 0u);
  }
  const std::string target = Edited(base, 70000, "fourth");
  WriteFile(release + "/bin/core.so", target);
  WriteFile(release + "/new.txt", "new");

  struct Case {
    int versions;
    // The earlier contents, by the version that had each first (highest first).
    std::vector<std::string> from;
  };
  for (const Case& c : {Case{1, {"1.0.0.3"}}, Case{3, {"1.0.0.3", "1.0.0.2"}},
                        Case{4, {"1.0.0.3", "1.0.0.2", "1.0.0.0"}}}) {
    SCOPED_TRACE(c.versions);
    PublishOptions options = Options("1.0.0.4");
    options.deltas = c.versions;
    std::vector<PublishProgress> seen;
    auto report = publish::Publish(options, [&](const PublishProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(report.ok()) << report.err.ToString();
    EXPECT_EQ(report.value.deltas_written.size() + report.value.deltas_reused.size(),
              c.from.size());

    const UpdateInfo info = Manifest("1.0.0.4");
    ASSERT_EQ(info.Files.size(), 3u);
    ASSERT_EQ(info.Files[0].Name, "new.txt");
    ASSERT_EQ(info.Files[1].Name, "same.dat");
    ASSERT_EQ(info.Files[2].Name, "core.so");
    EXPECT_TRUE(info.Files[0].Deltas.empty());
    EXPECT_TRUE(info.Files[1].Deltas.empty());
    const auto& deltas = info.Files[2].Deltas;
    ASSERT_EQ(deltas.size(), c.from.size());
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      ExpectDelta(deltas[i], contents.at(c.from[i]), target);
    }

    // The deltas' own stage of progress: one step per pair, ending complete.
    std::vector<PublishProgress> stage;
    for (const auto& p : seen) {
      if (p.stage == PublishProgress::Stage::kDeltas) stage.push_back(p);
    }
    ASSERT_EQ(stage.size(), c.from.size() + 1);
    EXPECT_EQ(stage.front().files_done, 0u);
    EXPECT_EQ(stage.back().files_done, c.from.size());
    EXPECT_EQ(stage.back().files_total, c.from.size());
    EXPECT_EQ(stage.back().bytes_done, target.size() * c.from.size());
    EXPECT_EQ(stage.back().bytes_done, stage.back().bytes_total);
  }
}

// Without deltas, the manifest is the very one a release had before deltas existed: a first
// release (no earlier version) with the default, and any release with --deltas 0.
TEST_F(DeltaFixture, FirstReleaseAndNoDeltasPublishExactlyAsBefore) {
  const auto expected = [&](const std::string& version, const std::string& content) {
    const std::string md5 = hash_wrapper::GetStringMd5(content);
    const std::string zip_name = "a.dll-" + md5 + ".zip";
    const std::string package = ReadFile(product_dir + "/packages/" + zip_name);
    return R"({"productname":"Demo App","version":")" + version +
           R"(","minversion":"","forceupdate":0,"files":[{"name":"a.dll","path":")" + version +
           R"(","md5":")" + md5 + R"(","zipname":")" + zip_name +
           R"(","zipurl":"http://127.0.0.1:8080/dl/Demo%20App/packages/)" + zip_name +
           R"(","zipsize":)" + std::to_string(package.size()) + R"(,"zipmd5":")" +
           hash_wrapper::GetStringMd5(package) + R"(","size":)" + std::to_string(content.size()) +
           "}]}";
  };
  const std::string first = Noise(32 * 1024, 3);
  WriteFile(release + "/a.dll", first);
  Publish(Options("1.0.0.1"));
  EXPECT_EQ(ReadFile(ManifestPath(out, "Demo App", "1.0.0.1")), expected("1.0.0.1", first));

  const std::string second = Edited(first, 10, "changed");
  WriteFile(release + "/a.dll", second);
  PublishOptions options = Options("1.0.0.2");
  options.deltas = 0;
  const PublishReport report = Publish(options);
  EXPECT_EQ(ReadFile(ManifestPath(out, "Demo App", "1.0.0.2")), expected("1.0.0.2", second));
  EXPECT_TRUE(report.deltas_written.empty());
  EXPECT_FALSE(fs::exists(product_dir + "/deltas"));

  // The default makes one, in the signed form too, which the signature covers; a file without
  // earlier contents has no "deltas" member there either.
  WriteFile(release + "/b.dll", "b");
  options.deltas = 3;
  options.signing_keys = {dir / "keys/release-signing.pem"};
  ASSERT_TRUE(GenerateSigningKey(dir / "keys").ok());
  Publish(options);
  const UpdateInfo info = Manifest("1.0.0.2");
  ASSERT_EQ(info.Files[0].Deltas.size(), 1u);
  ExpectDelta(info.Files[0].Deltas[0], first, second);
  const std::string signed_manifest = ReadFile(ManifestPath(out, "Demo App", "1.0.0.2"));
  const auto member = signed_manifest.find(R"("deltas":[{"format":")");
  ASSERT_NE(member, std::string::npos);
  EXPECT_EQ(signed_manifest.find(R"("deltas")", member + 1), std::string::npos);
  EXPECT_NE(signed_manifest.find(R"("sha256":")"), std::string::npos);
}

// Publishing the same inputs again reuses the deltas untouched; made afresh they are the same
// bytes, whichever format won.
TEST_F(DeltaFixture, RepublishingReusesAndRemakesTheSameBytes) {
  const std::string base = Noise(128 * 1024, 4);
  // Many one-byte shifts: bsdiff's case. One local edit: zstd's.
  std::string shifted = base;
  for (std::size_t i = 0; i < shifted.size(); i += 64) ++shifted[i];
  WriteFile(release + "/a.bin", base);
  WriteFile(release + "/b.bin", base);
  Publish(Options("1.0.0.1"));
  WriteFile(release + "/a.bin", shifted);
  WriteFile(release + "/b.bin", Edited(base, 300, "edit"));
  const PublishReport first = Publish(Options("1.0.0.2"));
  ASSERT_EQ(first.deltas_written.size(), 2u);
  const UpdateInfo info = Manifest("1.0.0.2");
  EXPECT_EQ(info.Files[0].Deltas.at(0).Format, "bsdiff");
  EXPECT_EQ(info.Files[1].Deltas.at(0).Format, "zstd");
  const std::string manifest = ReadFile(ManifestPath(out, "Demo App", "1.0.0.2"));
  std::map<std::string, std::string> made;
  std::map<std::string, ino_t> inodes;
  for (const std::string& path : first.deltas_written) {
    made[path] = ReadFile(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    inodes[path] = info.st_ino;
  }

  const PublishReport again = Publish(Options("1.0.0.2"));
  EXPECT_TRUE(again.deltas_written.empty());
  EXPECT_EQ(again.deltas_reused, first.deltas_written);
  EXPECT_EQ(ReadFile(ManifestPath(out, "Demo App", "1.0.0.2")), manifest);
  for (const auto& [path, ino] : inodes) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, ino) << path;
  }

  fs::remove_all(product_dir + "/deltas");
  const PublishReport remade = Publish(Options("1.0.0.2"));
  EXPECT_EQ(remade.deltas_written, first.deltas_written);
  for (const auto& [path, bytes] : made) EXPECT_TRUE(ReadFile(path) == bytes) << path;
  EXPECT_EQ(ReadFile(ManifestPath(out, "Demo App", "1.0.0.2")), manifest);
  // Nothing of the work is left beside the deltas.
  for (const auto& entry : fs::directory_iterator(product_dir + "/deltas")) {
    EXPECT_TRUE(entry.path().filename() == "a.bin" || entry.path().filename() == "b.bin")
        << entry.path();
  }
}

// A delta that saves little (new content unrelated to the old) is not kept: the client takes the
// package.
TEST_F(DeltaFixture, DeltaOverEightyPercentOfThePackageIsNotKept) {
  WriteFile(release + "/a.bin", Noise(64 * 1024, 5));
  Publish(Options("1.0.0.1"));
  WriteFile(release + "/a.bin", Noise(64 * 1024, 6));
  const PublishReport report = Publish(Options("1.0.0.2"));
  EXPECT_EQ(report.deltas_dropped, 1u);
  EXPECT_TRUE(report.deltas_written.empty());
  EXPECT_TRUE(Manifest("1.0.0.2").Files.at(0).Deltas.empty());
  EXPECT_FALSE(fs::exists(product_dir + "/deltas/a.bin"));
}

// bsdiff is tried only for files within the cap (both old and new) and only when its program is
// there; otherwise zstd.
TEST_F(DeltaFixture, BsdiffOnlyWithinItsCap) {
  const std::string base = Noise(128 * 1024, 7);
  std::string shifted = base;
  for (std::size_t i = 0; i < shifted.size(); i += 64) ++shifted[i];
  WriteFile(release + "/a.bin", base);
  Publish(Options("1.0.0.1"));
  WriteFile(release + "/a.bin", shifted);
  struct Case {
    std::uint64_t cap;
    std::string program;
    std::string format;
    bool missing;
  };
  for (const Case& c : {Case{base.size(), "/usr/bin/bsdiff", "bsdiff", false},
                        Case{base.size() - 1, "/usr/bin/bsdiff", "zstd", false},
                        Case{0, "/usr/bin/bsdiff", "zstd", false},
                        Case{base.size(), dir / "no-bsdiff", "zstd", true}}) {
    SCOPED_TRACE(c.cap);
    SCOPED_TRACE(c.program);
    fs::remove_all(product_dir + "/deltas");
    PublishOptions options = Options("1.0.0.2");
    options.bsdiff_max_bytes = c.cap;
    options.bsdiff_program = c.program;
    const PublishReport report = Publish(options);
    EXPECT_EQ(report.bsdiff_missing, c.missing);
    const UpdateInfo info = Manifest("1.0.0.2");
    ASSERT_EQ(info.Files.at(0).Deltas.size(), 1u);
    EXPECT_EQ(info.Files[0].Deltas[0].Format, c.format);
    ExpectDelta(info.Files[0].Deltas[0], base, shifted);
  }
}

// A delta is checked by applying it back: a bsdiff program whose patch does not make the new file
// (here a tiny one, so that it would be the smaller) fails the publication, and nothing of it
// stays.
TEST_F(DeltaFixture, DeltaThatDoesNotApplyBackFailsThePublication) {
  const std::string base = Noise(64 * 1024, 10);
  WriteFile(release + "/a.bin", base);
  Publish(Options("1.0.0.1"));
  WriteFile(release + "/a.bin", Edited(base, 500, "new"));
  const std::string program = dir / "bad-bsdiff";
  WriteFile(program, "#!/bin/sh\nprintf BSDIFF40 > \"$3\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  PublishOptions options = Options("1.0.0.2");
  options.bsdiff_program = program;
  auto report = publish::Publish(options);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.err.message().find("applied back"), std::string::npos) << report.err.message();
  EXPECT_FALSE(fs::exists(ManifestPath(out, "Demo App", "1.0.0.2")));
  EXPECT_TRUE(fs::is_empty(product_dir + "/deltas"));
}

// Empty files on either side get a zstd delta (bsdiff cannot map an empty file) that applies.
TEST_F(DeltaFixture, EmptyOldOrNewFile) {
  const std::string content = Noise(16 * 1024, 8) + std::string(16 * 1024, 'x');
  WriteFile(release + "/grows.bin", "");
  WriteFile(release + "/empties.bin", content);
  Publish(Options("1.0.0.1"));
  WriteFile(release + "/grows.bin", content);
  WriteFile(release + "/empties.bin", "");
  Publish(Options("1.0.0.2"));
  const UpdateInfo info = Manifest("1.0.0.2");
  ASSERT_EQ(info.Files.size(), 2u);
  // "empties.bin" first.
  ASSERT_EQ(info.Files[0].Deltas.size(), 1u);
  ExpectDelta(info.Files[0].Deltas[0], content, "");
  ASSERT_EQ(info.Files[1].Deltas.size(), 0u) << "from nothing a delta saves nothing";
}

// The old content is taken only as its manifest names it: a package that holds something else
// fails the publication, and the new manifest is not written.
TEST_F(DeltaFixture, EarlierPackageThatDoesNotMatchItsManifestFails) {
  const std::string base = Noise(64 * 1024, 9);
  WriteFile(release + "/a.bin", base);
  Publish(Options("1.0.0.1"));
  const std::string package = product_dir + "/packages/" + Manifest("1.0.0.1").Files[0].ZipName;
  WriteFile(dir / "other/a.bin", Edited(base, 0, "other"));
  fs::remove(package);
  ASSERT_TRUE(BuildPackage(dir / "other/a.bin", "a.bin", package).ok());

  WriteFile(release + "/a.bin", Edited(base, 1000, "new"));
  auto report = publish::Publish(Options("1.0.0.2"));
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.err.message().find(package), std::string::npos) << report.err.message();
  EXPECT_FALSE(fs::exists(ManifestPath(out, "Demo App", "1.0.0.2")));
}

// A zstd level out of its range is refused before anything is written.
TEST_F(DeltaFixture, DeltaLevelOutOfRangeIsRefused) {
  WriteFile(release + "/a.bin", "a");
  for (const int level : {0, 23, -1}) {
    PublishOptions options = Options("1.0.0.1");
    options.delta_level = level;
    auto report = publish::Publish(options);
    ASSERT_FALSE(report.ok()) << level;
    EXPECT_EQ(report.err.message(),
              "invalid delta level " + std::to_string(level) + ": expected 1 to 22");
  }
  PublishOptions options = Options("1.0.0.1");
  options.deltas = -1;
  EXPECT_FALSE(publish::Publish(options).ok());
  EXPECT_FALSE(fs::exists(out));
}

// Entries of earlier manifests that could lead out of the packages folder are passed over.
TEST(FindEarlierContents, PassesOverEntriesThatAreNotPlainFiles) {
  TempDir dir;
  const std::string md5 = std::string(32, 'a');
  WriteFile(dir / "out/p/1.0.0.1/manifest.json",
            R"({"productname":"p","version":"1.0.0.1","files":[)"
            R"({"name":"ok.bin","path":"1.0.0.1/bin","md5":")" +
                md5 +
                R"("},)"
                R"({"name":"../x","path":"1.0.0.1","md5":")" +
                md5 +
                R"("},)"
                R"({"name":"y","path":"1.0.0.1","md5":"../../etc/passwd"},)"
                R"({"name":"z","path":"2.0.0.0","md5":")" +
                md5 + R"("}]})");
  auto found = FindEarlierContents(dir / "out", "p", "1.0.0.2", 3);
  ASSERT_TRUE(found.ok()) << found.err.ToString();
  ASSERT_EQ(found.value.size(), 1u);
  const auto& contents = found.value.at("bin/ok.bin");
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].package, dir / "out/p/packages/ok.bin-" + md5 + ".zip");
}

}  // namespace
}  // namespace lxu::publish
