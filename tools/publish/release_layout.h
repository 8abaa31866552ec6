// The layout of a published folder, shared by the publishing tool (which writes it) and the
// reference update server (which serves it):
//
//   <out>/<product>/packages/<name>-<md5>.zip   one zip package per distinct file content
//   <out>/<product>/<version>/manifest.json     the manifest of one published version
//   <out>/<product>/latest.json                 a copy of the newest version's manifest
//   <out>/<product>/deltas/<path>/<from>-<to>.<format>
//                                               a delta that makes the content with SHA-256 <to>
//                                               of the release file at <path> from the content
//                                               <from> ("zstd" or "bsdiff"), shared by releases
//   <manifest>.sig                              beside each manifest of a signed release: its
//                                               detached signature (release_signing.h)
//   <manifest>.gz, <manifest>.zst               beside each manifest: its compressed copies, sent
//                                               to clients that accept them (precompressed.h)
//
// Package names carry the file's MD5, so releases share the packages of unchanged files and every
// release can stay side by side on a static host. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu::publish {

inline constexpr std::string_view kPackagesFolder = "packages";
inline constexpr std::string_view kDeltasFolder = "deltas";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kLatestFile = "latest.json";
inline constexpr std::string_view kSignatureSuffix = ".sig";

// <out>/<product>, <out>/<product>/packages, <out>/<product>/deltas,
// <out>/<product>/<version>/manifest.json and <out>/<product>/latest.json. The names must already
// have passed the checks below.
std::string ProductDir(const std::string& out, const std::string& product);
std::string PackagesDir(const std::string& out, const std::string& product);
std::string DeltasDir(const std::string& out, const std::string& product);
std::string ManifestPath(const std::string& out, const std::string& product,
                         const std::string& version);
std::string LatestPath(const std::string& out, const std::string& product);
// The detached signature of the manifest at `manifest_path`: the same path with ".sig" appended.
std::string SignaturePath(const std::string& manifest_path);

// "<name>-<md5>.zip".
std::string PackageName(const std::string& file_name, const std::string& md5);

// Four dot-separated runs of ASCII digits, nothing else ("1.0.0.12"). Such a text is also a safe
// folder name.
bool IsVersion(std::string_view text);
// The four numbers of a version text, for ordering releases; nullopt when IsVersion is false or a
// number does not fit 64 bits.
std::optional<std::array<std::uint64_t, 4>> VersionNumbers(std::string_view text);

// A product name that is usable as one folder name: not empty, not "." or "..", no "/", "\",
// control characters or NUL. Product names come from the query of any client, so the server
// refuses every other name before touching the file system.
bool IsSafeProductName(std::string_view name);

// The newest version published for the product: the highest-numbered version folder under
// ProductDir that holds a manifest. A NotFound error when there is none (or no such product).
Result<std::string> NewestVersion(const std::string& out, const std::string& product);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), for one segment
// of a URL path.
std::string EncodeUrlSegment(std::string_view text);

}  // namespace lxu::publish
