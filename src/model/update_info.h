// The manifest the update server answers with: the offered version and one entry per file.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace lxu {

// A delta that makes a file of the offered version from one earlier content of it, named by that
// content (any installed file with those digests and size may use it, whatever its version).
struct UpdateDelta {
  // "zstd" or "bsdiff"; others are not for this build and are passed over.
  std::string Format;
  std::string FromMd5;
  std::string FromSha256;
  std::int64_t FromSize = -1;
  std::string Url;
  std::int64_t Size = 0;
  std::string Md5;
  std::string Sha256;
};

constexpr auto JsonFieldsOf(std::type_identity<UpdateDelta>) {
  return std::tuple{JsonField{"format", &UpdateDelta::Format},
                    JsonField{"frommd5", &UpdateDelta::FromMd5},
                    JsonField{"fromsha256", &UpdateDelta::FromSha256},
                    JsonField{"fromsize", &UpdateDelta::FromSize},
                    JsonField{"url", &UpdateDelta::Url},
                    JsonField{"size", &UpdateDelta::Size},
                    JsonField{"md5", &UpdateDelta::Md5},
                    JsonField{"sha256", &UpdateDelta::Sha256}};
}

// One file of the offered version.
struct UpdateFile {
  std::string Name;
  // Folder relative to the install root, inside the offered version's folder.
  std::string Path;
  std::string MD5;
  std::string ZipName;
  std::string ZipUrl;
  std::intptr_t ZipSize = 0;
  std::string ZipMd5;
  // Size of the unpacked file in bytes; -1 when the manifest gives none (a negative value is read
  // the same way). Unpacking never writes more for the file.
  std::intptr_t Size = -1;
  // SHA-256 of the file and of its package, from a signed release's own members; empty otherwise.
  // Not read by the manifest's decoding: only a verified signature vouches for them.
  std::string Sha256;
  std::string ZipSha256;
  // Optional; a manifest without them is read and written as before.
  std::vector<UpdateDelta> Deltas;
};

constexpr auto JsonFieldsOf(std::type_identity<UpdateFile>) {
  return std::tuple{
      JsonField{"name", &UpdateFile::Name},     JsonField{"path", &UpdateFile::Path},
      JsonField{"md5", &UpdateFile::MD5},       JsonField{"zipname", &UpdateFile::ZipName},
      JsonField{"zipurl", &UpdateFile::ZipUrl}, JsonField{"zipsize", &UpdateFile::ZipSize},
      JsonField{"zipmd5", &UpdateFile::ZipMd5}, JsonField{"size", &UpdateFile::Size},
      JsonField{"deltas", &UpdateFile::Deltas, true}};
}

struct UpdateInfo {
  std::string ProductName;
  std::string Version;
  std::string MinVersion;
  // 1 means forced.
  std::intptr_t ForceUpdate = 0;
  std::vector<UpdateFile> Files;

  // "update info, product:%s, version:%s, file count:%d"
  std::string String() const;
};

constexpr auto JsonFieldsOf(std::type_identity<UpdateInfo>) {
  return std::tuple{
      JsonField{"productname", &UpdateInfo::ProductName},
      JsonField{"version", &UpdateInfo::Version}, JsonField{"minversion", &UpdateInfo::MinVersion},
      JsonField{"forceupdate", &UpdateInfo::ForceUpdate}, JsonField{"files", &UpdateInfo::Files}};
}

}  // namespace lxu
