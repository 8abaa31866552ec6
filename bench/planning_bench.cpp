// The two steps of a cycle that grow with the number of files in a release: decoding a manifest of
// 10,000 entries, and determineUpdateActions over 10,000 installed files (hashing every live file).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_fixtures.h"
#include "model/update_info.h"
#include "update/common/replace_record.h"
#include "update/update_download.h"
#include "utils/hash_wrapper.h"

namespace lxu::bench {
namespace {

constexpr int kFiles = 10000;
constexpr const char* kOffered = "1.2.0.6";

std::string FolderOf(int i) {
  char folder[16];
  std::snprintf(folder, sizeof folder, "d%02d", i % 100);
  return folder;
}

std::string NameOf(int i) {
  char name[24];
  std::snprintf(name, sizeof name, "f%05d.dll", i);
  return name;
}

std::string ManifestText() {
  std::string text =
      R"({"productname":"LxClient","version":"1.2.0.6","minversion":"1.0.0.0","forceupdate":0,"files":[)";
  for (int i = 0; i < kFiles; ++i) {
    if (i > 0) text += ',';
    const std::string md5 = hash_wrapper::GetStringMd5(std::to_string(i));
    text += R"({"name":")" + NameOf(i) + R"(","path":"1.2.0.6/bin/)" + FolderOf(i) +
            R"(","md5":")" + md5 + R"(","zipname":")" + NameOf(i) +
            R"(.zip","zipurl":"https://updates.example.invalid/lxclient/1.2.0.6/)" + NameOf(i) +
            R"(.zip","zipsize":)" + std::to_string(1000 + i) + R"(,"zipmd5":")" + md5 + R"("})";
  }
  return text + "]}";
}

void BM_DecodeManifest(benchmark::State& state) {
  const std::string text = ManifestText();
  for (auto _ : state) {
    Result<UpdateInfo> info = Deserialize<UpdateInfo>(text);
    if (!info.ok() || info.value.Files.size() != kFiles)
      return state.SkipWithError("the manifest does not decode");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);

struct Installation {
  std::string root;
  std::vector<UpdateFile> files;
  std::int64_t bytes = 0;
  std::string error;
};

// 10,000 live files of 1 to 16 KiB in 100 folders below current/bin; the manifest entry of every
// tenth names another MD5, so a tenth of the files is to be fetched and the rest is current.
const Installation& Installed() {
  static const Installation installation = [] {
    Installation made;
    made.root = ScratchFolder() + "/install";
    const std::string marker = made.root + "/.complete";
    const bool complete = FileSize(marker) == 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string content =
          PartlyCompressible(1024 * (1 + i % 16), static_cast<std::uint32_t>(100 + i));
      const std::string live = made.root + "/current/bin/" + FolderOf(i) + "/" + NameOf(i);
      if (!complete && !WriteWholeFile(live, content)) {
        made.error = "cannot write " + live;
        return made;
      }
      UpdateFile file;
      file.Name = NameOf(i);
      file.Path = std::string(kOffered) + "/bin/" + FolderOf(i);
      file.MD5 = i % 10 == 0 ? std::string(32, '0') : hash_wrapper::GetStringMd5(content);
      file.ZipName = file.Name + ".zip";
      made.files.push_back(std::move(file));
      made.bytes += static_cast<std::int64_t>(content.size());
    }
    if (!complete && !WriteWholeFile(marker, "")) made.error = "cannot write " + marker;
    return made;
  }();
  return installation;
}

void BM_DetermineUpdateActions(benchmark::State& state) {
  const Installation& installed = Installed();
  if (!installed.error.empty()) return state.SkipWithError(installed.error.c_str());
  for (auto _ : state) {
    UpdateRecord plan;
    std::vector<UpdateFile> fetch =
        determineUpdateActions(kOffered, installed.files, installed.root, plan);
    if (fetch.size() != kFiles / 10)
      return state.SkipWithError("planning chose another set of files");
    benchmark::DoNotOptimize(fetch);
  }
  state.SetBytesProcessed(state.iterations() * installed.bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
// Planning hashes on two threads of its own: the wall time is the figure that matters.
BENCHMARK(BM_DetermineUpdateActions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace lxu::bench
