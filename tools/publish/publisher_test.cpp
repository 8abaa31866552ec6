#include "publish/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/key_stamping.h"
#include "publish/release_layout.h"
#include "publish/release_signing.h"
#include "support/temp_dir.h"
#include "update/key_stamp.h"
#include "update/program_version.h"
#include "utils/hash_wrapper.h"
#include "utils/zip.h"

namespace lxu::publish {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ModeOf;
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

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key of a SubjectPublicKeyInfo PEM file, as OpenSSL reads it.
PublicKey ReadPublicKey(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  PublicKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                &EVP_PKEY_free);
  EXPECT_TRUE(key) << path;
  if (key) {
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_ED25519);
  }
  return key;
}

std::string RawPublicKey(EVP_PKEY* key) {
  unsigned char raw[64];
  size_t size = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &size), 1);
  return std::string(reinterpret_cast<const char*>(raw), size);
}

// Whether OpenSSL accepts `signature` (raw bytes) as the key's Ed25519 signature of `message`.
bool Verifies(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::vector<ManifestSignature> ReadSignatures(const std::string& manifest_path) {
  auto file = Deserialize<SignatureFile>(ReadFile(manifest_path + ".sig"));
  EXPECT_TRUE(file.ok()) << manifest_path << ".sig: " << file.err.ToString();
  return file.value.signatures;
}

// What a signed manifest adds, read back.
struct SignedFileMembers {
  std::string name;
  std::string zipname;
  std::string sha256;
  std::string zipsha256;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedFileMembers>) {
  return std::tuple{JsonField{"name", &SignedFileMembers::name},
                    JsonField{"zipname", &SignedFileMembers::zipname},
                    JsonField{"sha256", &SignedFileMembers::sha256},
                    JsonField{"zipsha256", &SignedFileMembers::zipsha256}};
}
struct SignedMembers {
  std::string product;
  std::string channel;
  bool rollback = false;
  std::string published;
  std::string expires;
  std::vector<SignedFileMembers> files;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedMembers>) {
  return std::tuple{JsonField{"product", &SignedMembers::product},
                    JsonField{"channel", &SignedMembers::channel},
                    JsonField{"rollback", &SignedMembers::rollback},
                    JsonField{"published", &SignedMembers::published},
                    JsonField{"expires", &SignedMembers::expires},
                    JsonField{"files", &SignedMembers::files}};
}
SignedMembers ReadSignedMembers(const std::string& path) {
  auto members = Deserialize<SignedMembers>(ReadFile(path));
  EXPECT_TRUE(members.ok()) << path << ": " << members.err.ToString();
  return members.value;
}

std::function<std::chrono::system_clock::time_point()> FixedClock(std::int64_t unix_ms) {
  return [unix_ms] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
  };
}

struct PublishFixture : ::testing::Test {
  TempDir dir;
  std::string release = dir / "release";
  std::string out = dir / "out";

  // A new key pair in dir/<name>; the path of its private key.
  std::string MakeKey(const std::string& name) const {
    auto text = GenerateSigningKey(dir / name);
    EXPECT_TRUE(text.ok()) << text.err.ToString();
    return dir / (name + "/release-signing.pem");
  }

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
    EXPECT_EQ(entry.Size, static_cast<std::intptr_t>(source->content.size()));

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
    // time, within the bounds the manifest sets for it.
    const std::string target = dir / ("unpacked/" + relative);
    fs::create_directories(target);
    const std::string staged = target + "/" + entry.Name + ".temp";
    ASSERT_TRUE(zip_wrapper::Unzip(package, target, ".temp", {staged, entry.Size, true}).ok());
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
  const std::string key = MakeKey("keys");
  WriteFile(dir / "not-a-key.pem",
            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  {
    // A key that OpenSSL reads but that is not Ed25519.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file((dir / "rsa.pem").c_str(), "w"),
                                                  &BIO_free);
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr),
              1);
  }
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
      {"missing key", [&](PublishOptions& o) { o.signing_keys = {key, dir / "nokey.pem"}; },
       "cannot read signing key " + (dir / "nokey.pem")},
      {"not a key", [&](PublishOptions& o) { o.signing_keys = {dir / "not-a-key.pem"}; },
       "cannot read signing key " + (dir / "not-a-key.pem")},
      {"not Ed25519", [&](PublishOptions& o) { o.signing_keys = {dir / "rsa.pem"}; },
       "signing key " + (dir / "rsa.pem") + " is not an Ed25519 key"},
      {"no validity",
       [&](PublishOptions& o) {
         o.signing_keys = {key};
         o.expires_days = 0;
       },
       "invalid validity of 0 days"},
      {"validity past four-digit years",
       [&](PublishOptions& o) {
         o.signing_keys = {key};
         o.expires_days = 36501;
       },
       "invalid validity"},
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


TEST_F(PublishFixture, SignedManifestsVerifyWithThePublicKey) {
  const std::vector<ReleaseEntry> files = {{"app", "app bytes", 0755},
                                           {"bin/core.so", NoisyContent(600 * 1024), 0644}};
  MakeRelease(release, files);
  auto text = GenerateSigningKey(dir / "keys");
  ASSERT_TRUE(text.ok()) << text.err.ToString();
  PublishOptions options = Options("1.0.0.1");
  options.signing_keys = {dir / "keys/release-signing.pem"};
  options.expires_days = 7;
  options.clock = FixedClock(1700000000123);
  auto report = Publish(options);
  ASSERT_TRUE(report.ok()) << report.err.ToString();

  // The public key text names the key that the public key file holds.
  const PublicKey key = ReadPublicKey(dir / "keys/release-signing.pub.pem");
  ASSERT_TRUE(key);
  const std::string raw = RawPublicKey(key.get());
  ASSERT_EQ(raw.size(), 32u);
  const std::string key_id = Sha256(raw).substr(0, 16);
  const size_t colon = text.value.find(':');
  ASSERT_EQ(colon, 16u) << text.value;
  EXPECT_EQ(text.value.substr(0, colon), key_id);
  EXPECT_EQ(FromBase64(text.value.substr(colon + 1)), raw);
  EXPECT_EQ(report.value.key_ids, std::vector<std::string>{key_id});

  const std::string manifest_path = out + "/Demo App/1.0.0.1/manifest.json";
  const std::string latest_path = out + "/Demo App/latest.json";
  const SignedMembers members = ReadSignedMembers(manifest_path);
  EXPECT_EQ(members.product, "Demo App");
  EXPECT_EQ(members.channel, "stable");
  EXPECT_FALSE(members.rollback);
  EXPECT_EQ(members.published, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(report.value.published, members.published);
  EXPECT_EQ(members.expires, "2023-11-21T22:13:20.123Z");
  // The members every reader knows are those of an unsigned release.
  const UpdateInfo info = ReadManifest(manifest_path);
  ASSERT_EQ(info.Files.size(), files.size());
  ASSERT_EQ(members.files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].relative);
    EXPECT_EQ(info.Files[i].MD5, Md5(files[i].content));
    EXPECT_EQ(members.files[i].sha256, Sha256(files[i].content));
    const std::string package = ReadFile(out + "/Demo App/packages/" + info.Files[i].ZipName);
    EXPECT_EQ(info.Files[i].ZipMd5, Md5(package));
    EXPECT_EQ(members.files[i].zipsha256, Sha256(package));
  }

  EXPECT_EQ(ReadFile(latest_path), ReadFile(manifest_path));
  for (const std::string& path : {manifest_path, latest_path}) {
    SCOPED_TRACE(path);
    const auto signatures = ReadSignatures(path);
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures[0].keyid, key_id);
    const std::string signature = FromBase64(signatures[0].sig);
    EXPECT_EQ(signature.size(), 64u);
    std::string manifest = ReadFile(path);
    EXPECT_TRUE(Verifies(key.get(), manifest, signature));
    manifest[manifest.size() / 2] ^= 1;
    EXPECT_FALSE(Verifies(key.get(), manifest, signature));
  }
}

TEST_F(PublishFixture, EveryKeySignsInTheOrderGiven) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  PublishOptions options = Options("1.0.0.1");
  options.signing_keys = {MakeKey("new"), MakeKey("old")};
  auto report = Publish(options);
  ASSERT_TRUE(report.ok()) << report.err.ToString();

  const std::string manifest = ReadFile(out + "/Demo App/latest.json");
  const auto signatures = ReadSignatures(out + "/Demo App/latest.json");
  ASSERT_EQ(signatures.size(), 2u);
  for (const auto& [index, name] : {std::pair{0, "new"}, std::pair{1, "old"}}) {
    SCOPED_TRACE(name);
    const PublicKey key = ReadPublicKey(dir / (std::string(name) + "/release-signing.pub.pem"));
    ASSERT_TRUE(key);
    EXPECT_EQ(signatures[index].keyid, Sha256(RawPublicKey(key.get())).substr(0, 16));
    EXPECT_EQ(report.value.key_ids[index], signatures[index].keyid);
    EXPECT_TRUE(Verifies(key.get(), manifest, FromBase64(signatures[index].sig)));
  }
  EXPECT_NE(signatures[0].keyid, signatures[1].keyid);
}

TEST_F(PublishFixture, PublishedTimesIncreaseEvenWhenTheClockDoesNot) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  const std::string key = MakeKey("keys");
  constexpr std::int64_t kNow = 1700000000123;
  struct Step {
    std::string version;
    std::int64_t clock_ms;
    std::string published;  // of latest.json afterwards
    std::string refusal;
  };
  const std::vector<Step> steps = {
      {"1.0.0.1", kNow, "2023-11-14T22:13:20.123Z", ""},
      {"1.0.0.2", kNow, "2023-11-14T22:13:20.124Z", ""},          // the same millisecond
      {"1.0.0.3", kNow - 10000, "2023-11-14T22:13:20.125Z", ""},  // the clock went back a little
      // Far back: signing would put the time an hour ahead of the clock.
      {"1.0.0.4", kNow - 3600000, "2023-11-14T22:13:20.125Z",
       "the latest release was published at 2023-11-14T22:13:20.125Z, ahead of this machine's "
       "clock (2023-11-14T21:13:20.123Z): set the clock right, or withdraw that release, before "
       "signing another"},
      {"1.0.0.4", kNow + 5000, "2023-11-14T22:13:25.123Z", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version + " at " + std::to_string(step.clock_ms));
    PublishOptions options = Options(step.version);
    options.signing_keys = {key};
    options.expires_days = 1;
    options.clock = FixedClock(step.clock_ms);
    auto report = Publish(options);
    EXPECT_EQ(report.err.message(), step.refusal);
    EXPECT_EQ(fs::exists(out + "/Demo App/" + step.version), step.refusal.empty());
    const SignedMembers latest = ReadSignedMembers(out + "/Demo App/latest.json");
    EXPECT_EQ(latest.published, step.published);
    EXPECT_EQ(ParseManifestTime(latest.expires), *ParseManifestTime(step.published) +
                                                     std::chrono::days(1));
  }
}

TEST_F(PublishFixture, ChannelAndRollbackAreSignedAndOnlyWithAKey) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  const std::string key = MakeKey("keys");
  PublishOptions beta = Options("1.0.0.2");
  beta.signing_keys = {key};
  beta.channel = "beta";
  auto report = Publish(beta);
  ASSERT_TRUE(report.ok()) << report.err.ToString();
  EXPECT_EQ(ReadSignedMembers(out + "/Demo App/latest.json").channel, "beta");

  // A rollback to a lower version is what latest.json serves from then on.
  PublishOptions rollback = beta;
  rollback.version = "1.0.0.1";
  rollback.rollback = true;
  report = Publish(rollback);
  ASSERT_TRUE(report.ok()) << report.err.ToString();
  EXPECT_EQ(report.value.latest_version, "1.0.0.1");
  const SignedMembers latest = ReadSignedMembers(out + "/Demo App/latest.json");
  EXPECT_TRUE(latest.rollback);
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json"),
            ReadFile(out + "/Demo App/1.0.0.1/manifest.json"));
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json.sig"),
            ReadFile(out + "/Demo App/1.0.0.1/manifest.json.sig"));

  const auto with = [this, &key](auto change) {
    PublishOptions o = Options("1.0.0.3");
    o.signing_keys = {key};
    change(o);
    return o;
  };
  const std::pair<PublishOptions, std::string> refused[] = {
      {with([](PublishOptions& o) { o.channel = ""; }),
       "invalid channel []: expected 1 to 64 letters, digits, '.', '_' or '-'"},
      {with([](PublishOptions& o) { o.channel = "be ta"; }),
       "invalid channel [be ta]: expected 1 to 64 letters, digits, '.', '_' or '-'"},
      {with([](PublishOptions& o) {
         o.signing_keys.clear();
         o.channel = "beta";
       }),
       "a channel or a rollback is only published with signing keys"},
      {with([](PublishOptions& o) {
         o.signing_keys.clear();
         o.rollback = true;
       }),
       "a channel or a rollback is only published with signing keys"},
      // The stable release into the folder that serves the beta.
      {with([](PublishOptions&) {}),
       out + "/Demo App/latest.json is a release of channel [beta], not [stable]: publish each "
             "channel into an output folder of its own"},
  };
  for (const auto& [options, message] : refused) {
    EXPECT_EQ(Publish(options).err.message(), message);
    EXPECT_FALSE(fs::exists(out + "/Demo App/1.0.0.3")) << message;
  }
}

TEST_F(PublishFixture, LatestCopiedFromANewerVersionKeepsItsSignature) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  PublishOptions options = Options("1.0.0.2");
  options.signing_keys = {MakeKey("keys")};
  ASSERT_TRUE(Publish(options).ok());
  options.version = "1.0.0.1";
  options.signing_keys = {MakeKey("other")};
  auto older = Publish(options);
  ASSERT_TRUE(older.ok()) << older.err.ToString();
  EXPECT_EQ(older.value.latest_version, "1.0.0.2");
  const std::string newest = out + "/Demo App/1.0.0.2/manifest.json";
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json"), ReadFile(newest));
  EXPECT_EQ(ReadFile(out + "/Demo App/latest.json.sig"), ReadFile(newest + ".sig"));
  EXPECT_TRUE(fs::is_regular_file(out + "/Demo App/1.0.0.1/manifest.json.sig"));
}

TEST_F(PublishFixture, UnsignedManifestIsExactlyAsWithoutSigning) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  // A signed publication of the same version first: publishing it again unsigned leaves no
  // signature that no longer matches.
  PublishOptions signed_options = Options("1.0.0.1");
  signed_options.signing_keys = {MakeKey("keys")};
  ASSERT_TRUE(Publish(signed_options).ok());
  ASSERT_TRUE(fs::exists(out + "/Demo App/latest.json.sig"));

  auto report = Publish(Options("1.0.0.1"));
  ASSERT_TRUE(report.ok()) << report.err.ToString();
  EXPECT_TRUE(report.value.published.empty());
  EXPECT_TRUE(report.value.key_ids.empty());
  const std::string zip_name = "a.dll-0cc175b9c0f1b6a831c399e269772661.zip";
  const std::string package = ReadFile(out + "/Demo App/packages/" + zip_name);
  const std::string expected =
      R"({"productname":"Demo App","version":"1.0.0.1","minversion":"","forceupdate":0,"files":[)"
      R"({"name":"a.dll","path":"1.0.0.1","md5":"0cc175b9c0f1b6a831c399e269772661","zipname":")" +
      zip_name + R"(","zipurl":"http://127.0.0.1:8080/dl/Demo%20App/packages/)" + zip_name +
      R"(","zipsize":)" + std::to_string(package.size()) + R"(,"zipmd5":")" + Md5(package) +
      R"(","size":1}]})";
  for (const std::string& path :
       {out + "/Demo App/1.0.0.1/manifest.json", out + "/Demo App/latest.json"}) {
    EXPECT_EQ(ReadFile(path), expected) << path;
    EXPECT_FALSE(fs::exists(path + ".sig")) << path;
  }
}

TEST(ReleaseSigning, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwrites) {
  TempDir dir;
  const std::string keys = dir / "new/keys";
  // The mode comes from the creation itself, not from what the umask leaves of it.
  const mode_t old_umask = ::umask(0);
  auto text = GenerateSigningKey(keys);
  ::umask(old_umask);
  ASSERT_TRUE(text.ok()) << text.err.ToString();
  const std::string private_path = keys + "/release-signing.pem";
  const std::string public_path = keys + "/release-signing.pub.pem";
  EXPECT_EQ(ModeOf(private_path), 0600);
  const std::string private_pem = ReadFile(private_path);
  const std::string public_pem = ReadFile(public_path);
  EXPECT_TRUE(private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 expected";
  EXPECT_TRUE(public_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  auto loaded = SigningKey::Load(private_path);
  ASSERT_TRUE(loaded.ok()) << loaded.err.ToString();
  EXPECT_EQ(loaded.value.public_key_text(), text.value);

  auto again = GenerateSigningKey(keys);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.err.message().find(private_path + " already exists"), std::string::npos)
      << again.err.message();
  EXPECT_EQ(ReadFile(private_path), private_pem);
  EXPECT_EQ(ReadFile(public_path), public_pem);
}

TEST(ReleaseSigning, ManifestTimesReadBackAndOnlyInTheirForm) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : times) {
    const ManifestTime time{milliseconds(ms)};
    EXPECT_EQ(FormatManifestTime(time), text);
    EXPECT_EQ(ParseManifestTime(text), time) << text;
  }
  for (const char* bad :
       {"", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123", "2023-11-14 22:13:20.123Z",
        "2023-11-14T22:13:20.123+00:00", "2023-02-29T00:00:00.000Z", "2023-11-14T24:00:00.000Z",
        "2023-11-14T22:60:00.000Z", "2023-13-01T00:00:00.000Z", "2023-11-14T22:13:20.12aZ"}) {
    EXPECT_FALSE(ParseManifestTime(bad).has_value()) << bad;
  }
}

std::string Gunzipped(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  char buffer[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

std::string Unzstded(const std::string& bytes) {
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  EXPECT_LT(size, 1ull << 30) << "the frame names its content size";
  if (size >= 1ull << 30) return "";
  std::string out(size, '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size()), size);
  return out;
}

TEST_F(PublishFixture, ManifestsHaveCompressedCopiesThatRepublishByteForByte) {
  MakeRelease(release, {{"app", "app bytes", 0755}, {"bin/core.so", NoisyContent(200 * 1024), 0644},
                        {"data/a.txt", "a", 0644}});
  const std::string key = MakeKey("keys");
  // Signed into two folders at the same time, and unsigned twice into one.
  std::vector<std::string> folders;
  for (const auto& [folder, signed_release] :
       {std::pair{"signed-1", true}, std::pair{"signed-2", true}, std::pair{"plain", false},
        std::pair{"plain", false}}) {
    PublishOptions options = Options("1.0.0.1");
    options.out_dir = dir / folder;
    if (signed_release) options.signing_keys = {key};
    options.clock = FixedClock(1700000000123);
    auto report = Publish(options);
    ASSERT_TRUE(report.ok()) << report.err.ToString();
    const std::string product = options.out_dir + "/Demo App";
    std::string copies;
    for (const std::string& manifest :
         {product + "/latest.json", product + "/1.0.0.1/manifest.json"}) {
      const std::string plain = ReadFile(manifest);
      const std::string gzip = ReadFile(manifest + ".gz");
      const std::string zstd = ReadFile(manifest + ".zst");
      EXPECT_EQ(Gunzipped(gzip), plain) << manifest;
      EXPECT_EQ(Unzstded(zstd), plain) << manifest;
      EXPECT_LT(gzip.size(), plain.size()) << manifest;
      EXPECT_LT(zstd.size(), plain.size()) << manifest;
      // No name and no time in the gzip header: bytes 4-7 (the time) are zero, no FNAME flag.
      ASSERT_GE(gzip.size(), 10u);
      EXPECT_EQ(gzip[3] & 0x08, 0);
      EXPECT_EQ(gzip.substr(4, 4), std::string(4, '\0'));
      copies += gzip + zstd;
    }
    folders.push_back(copies);
  }
  EXPECT_EQ(folders[0], folders[1]);
  EXPECT_EQ(folders[2], folders[3]);
  EXPECT_NE(folders[0], folders[2]);
}

}  // namespace
}  // namespace lxu::publish

namespace lxu::publish {
namespace {

// What an "updater" entry of a signed manifest holds, read back.
struct UpdaterMembers {
  std::string platform, version, url, md5, sha256;
  std::int64_t size = 0;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdaterMembers>) {
  return std::tuple{JsonField{"platform", &UpdaterMembers::platform},
                    JsonField{"version", &UpdaterMembers::version},
                    JsonField{"url", &UpdaterMembers::url}, JsonField{"md5", &UpdaterMembers::md5},
                    JsonField{"sha256", &UpdaterMembers::sha256},
                    JsonField{"size", &UpdaterMembers::size}};
}
struct UpdaterManifest {
  std::vector<UpdaterMembers> updater;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdaterManifest>) {
  return std::tuple{JsonField{"updater", &UpdaterManifest::updater}};
}

// A program file as a build makes it: an unstamped key block and the version mark.
std::string ProgramFile(const std::string& version) {
  std::string field(kProgramVersionField, '\0');
  field.replace(0, version.size(), version);
  return "\x7f" "ELF header" + OwnKeyStampBlock() + "code" + std::string("LXU-PROGRAM-") +
         "VERSION:" + field + "tail";
}

TEST_F(PublishFixture, UpdaterEntryIsTheProgramStampedWithTheSigningKeys) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  const std::string key = MakeKey("keys");
  WriteFile(dir / "lxupdater", ProgramFile("2.0.0.1"));
  PublishOptions options = Options("1.0.0.1");
  options.signing_keys = {key};
  options.updaters = {{"linux-x86_64", dir / "lxupdater"}};
  auto report = Publish(options);
  ASSERT_TRUE(report.ok()) << report.err.message();
  auto manifest = Deserialize<UpdaterManifest>(ReadFile(report.value.manifest_path));
  ASSERT_TRUE(manifest.ok()) << manifest.err.message();
  ASSERT_EQ(manifest.value.updater.size(), 1u);
  const UpdaterMembers& entry = manifest.value.updater[0];
  EXPECT_EQ(entry.platform, "linux-x86_64");
  EXPECT_EQ(entry.version, "2.0.0.1");
  EXPECT_EQ(entry.url,
            "http://127.0.0.1:8080/dl/Demo%20App/updaters/linux-x86_64/2.0.0.1/lxupdater");
  const std::string served = out + "/Demo App/updaters/linux-x86_64/2.0.0.1/lxupdater";
  const std::string bytes = ReadFile(served);
  EXPECT_EQ(entry.size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(entry.md5, hash_wrapper::GetStringMd5(bytes));
  EXPECT_EQ(entry.sha256, hash_wrapper::GetStringSha256(bytes));
  // The served copy carries the signing key; the given file is left as it was.
  Result<KeyStamp> stamp = ReadProgramStamp(served);
  ASSERT_TRUE(stamp.ok()) << stamp.err.message();
  EXPECT_TRUE(stamp.value.stamped);
  auto signing = SigningKey::Load(key);
  ASSERT_TRUE(signing.ok());
  EXPECT_EQ(stamp.value.keys, signing.value.public_key_text());
  EXPECT_EQ(ReadFile(dir / "lxupdater"), ProgramFile("2.0.0.1"));
  // Signed like the rest: the entry is in the bytes the signature covers.
  EXPECT_EQ(ReadSignatures(report.value.manifest_path).size(), 1u);
}

TEST_F(PublishFixture, UpdaterEntriesThatCannotBeTrustedAreRefused) {
  MakeRelease(release, {{"a.dll", "a", 0644}});
  const std::string key = MakeKey("keys");
  const std::string other = MakeKey("other");
  WriteFile(dir / "plain", ProgramFile("2.0.0.1"));
  WriteFile(dir / "unmarked", "\x7f" "ELF" + OwnKeyStampBlock());
  const std::string program = ProgramFile("2.0.0.1");
  WriteFile(dir / "no-block", program.substr(program.find("code")));
  auto other_key = SigningKey::Load(other);
  ASSERT_TRUE(other_key.ok());
  ASSERT_TRUE(StampProgram(dir / "plain", dir / "stamped-other",
                           KeyStamp{true, other_key.value.public_key_text(), ""})
                  .ok());
  struct Case {
    std::string what;
    std::vector<std::string> keys;
    std::string platform, file, message;
  };
  const std::vector<Case> cases = {
      {"unsigned", {}, "linux-x86_64", dir / "plain", "only published with signing keys"},
      {"platform", {key}, "linux-arm64", dir / "plain", "invalid updater platform [linux-arm64]"},
      {"no version mark", {key}, "linux-x86_64", dir / "unmarked", "no program version marker"},
      {"no key block", {key}, "linux-x86_64", dir / "no-block", "no key block"},
      {"other keys", {key}, "linux-x86_64", dir / "stamped-other",
       "stamped with other keys than the signing keys"},
  };
  PublishOptions twice = Options("1.0.0.1");
  twice.signing_keys = {key};
  twice.updaters = {{"windows-x86", dir / "plain"}, {"windows-x86", dir / "plain"}};
  auto report = Publish(twice);
  EXPECT_EQ(report.err.message(), "more than one updater for windows-x86");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    PublishOptions options = Options("1.0.0.1");
    options.signing_keys = c.keys;
    options.updaters = {{c.platform, c.file}};
    auto report = Publish(options);
    EXPECT_FALSE(report.ok());
    EXPECT_NE(report.err.message().find(c.message), std::string::npos) << report.err.message();
    EXPECT_FALSE(fs::exists(ManifestPath(out, "Demo App", "1.0.0.1")));
  }
}

}  // namespace
}  // namespace lxu::publish
