// Where the update cycle puts things: the staging folder, the package staged there for each
// manifest entry, and each entry's places in the installation (live file, version file, the
// unpacked ".temp" beside its target). Every such path is derived here and nowhere else.
//
// Two join rules meet here, each kept where the cycle's records have always shown it: download
// planning, the copy records and the clean-up of old version folders join with the platform's
// separator and clean with its rules ("\" throughout on Windows); extraction, its move records
// (and so replace.json) and the copy of the live folder join with "/" and clean slash-wise,
// leaving any "\" of the root as it is. On Linux the two coincide. Each function takes the rules,
// so that the Windows forms are testable on any build.
#pragma once

#include <string>

#include "model/update_info.h"
#include "utils/directory_wrapper.h"

namespace lxu::staging_layout {

using directory_wrapper::PathRules;
inline constexpr PathRules kBuildRules = directory_wrapper::kBuildRules;

// The suffix of an unpacked file waiting beside its target.
inline constexpr char kStagedSuffix[] = ".temp";

// The staging folder: `tempBase` and "LxUpdateTemp" joined with "/".
std::string StagingFolder(const std::string& tempBase);

// The user's own staging folder, used when another user holds the shared name: `tempBase` and
// "LxUpdateTemp-<userTag>" joined with "/" (the tag names the user, see CurrentUserTag).
std::string UserStagingFolder(const std::string& tempBase, const std::string& userTag);

// What a staging folder at a random name starts with, used when another user holds both names
// above: `tempBase` and "LxUpdateTemp-<userTag>-" joined with "/"; the random part follows.
std::string RandomStagingPrefix(const std::string& tempBase, const std::string& userTag);

// `path` with the first occurrence of `version` replaced by "current": the entry's folder inside
// the live folder.
std::string RewriteToCurrent(const std::string& path, const std::string& version);

// The staged package as download planning and verification name it: the staging folder, the
// entry's Path (Linux: "\" read as "/") and its ZipName, joined with the platform's separator and
// cleaned.
std::string DownloadPackage(const std::string& staging, const UpdateFile& file,
                            PathRules rules = kBuildRules);

// The same package as extraction names it: the same parts joined with "/", cleaned slash-wise.
std::string ExtractionPackage(const std::string& staging, const UpdateFile& file,
                              PathRules rules = kBuildRules);

// The places planning tests, with Path exactly as the manifest gives it, platform joins: the live
// file (`installRoot`, Path with the version replaced by "current", Name) and the version file
// (`installRoot`, Path, Name).
std::string PlanningLiveFile(const std::string& installRoot, const UpdateFile& file,
                             const std::string& version, PathRules rules = kBuildRules);
std::string PlanningVersionFile(const std::string& installRoot, const UpdateFile& file,
                                PathRules rules = kBuildRules);

// A copy record's ends, from Path as normalised (Linux: "\" read as "/"), platform joins: from the
// version file onto the live file.
struct CopyPlaces {
  std::string origin, destination;
};
CopyPlaces CopyRecordPlaces(const std::string& installRoot, const UpdateFile& file,
                            const std::string& version, PathRules rules = kBuildRules);

// Where extraction unpacks an entry and what its move record names, "/" joins: the target folder
// (`installRoot` and Path, normalised, with the version replaced by "current"), the target file
// (the folder and Name) and the staged file (the target and ".temp").
struct ExtractionPlaces {
  std::string folder, target, staged;
};
ExtractionPlaces ExtractionTarget(const std::string& installRoot, const UpdateFile& file,
                                  const std::string& version, PathRules rules = kBuildRules);

// The staged file beside `target`: the target's text with ".temp" added.
std::string StagedFile(const std::string& target);

// The live folder `installRoot`/current, and the folder that keeps version `version`'s copy of it,
// both "/" joins.
std::string LiveFolder(const std::string& installRoot);
std::string VersionFolder(const std::string& installRoot, const std::string& version);

// An old version folder as the clean-up deletes and names it: platform join, cleaned.
std::string OldVersionFolder(const std::string& installRoot, const std::string& name,
                             PathRules rules = kBuildRules);

}  // namespace lxu::staging_layout
