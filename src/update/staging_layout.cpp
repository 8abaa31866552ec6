#include "update/staging_layout.h"

namespace lxu::staging_layout {

using directory_wrapper::Join;
using directory_wrapper::JoinSlash;
using directory_wrapper::NormalizePath;

std::string StagingFolder(const std::string& tempBase) {
  return JoinSlash(tempBase, "LxUpdateTemp");
}

std::string UserStagingFolder(const std::string& tempBase, const std::string& userTag) {
  return JoinSlash(tempBase, "LxUpdateTemp-" + userTag);
}

std::string RandomStagingPrefix(const std::string& tempBase, const std::string& userTag) {
  return JoinSlash(tempBase, "LxUpdateTemp-" + userTag + "-");
}

std::string RewriteToCurrent(const std::string& path, const std::string& version) {
  std::string out = path;
  if (const size_t at = out.find(version); at != std::string::npos)
    out.replace(at, version.size(), "current");
  return out;
}

std::string DownloadPackage(const std::string& staging, const UpdateFile& file, PathRules rules) {
  return Join(Join(staging, NormalizePath(file.Path, rules), rules), file.ZipName, rules);
}

std::string ExtractionPackage(const std::string& staging, const UpdateFile& file, PathRules rules) {
  // On Windows this can differ from DownloadPackage's text for the same file
  // ("C:\Temp/LxUpdateTemp/..." against "C:\Temp\LxUpdateTemp\..."), so the two must not be
  // compared as strings.
  return JoinSlash(JoinSlash(staging, NormalizePath(file.Path, rules)), file.ZipName);
}

std::string PlanningLiveFile(const std::string& installRoot, const UpdateFile& file,
                             const std::string& version, PathRules rules) {
  return Join(installRoot, Join(RewriteToCurrent(file.Path, version), file.Name, rules), rules);
}

std::string PlanningVersionFile(const std::string& installRoot, const UpdateFile& file,
                                PathRules rules) {
  return Join(installRoot, Join(file.Path, file.Name, rules), rules);
}

CopyPlaces CopyRecordPlaces(const std::string& installRoot, const UpdateFile& file,
                            const std::string& version, PathRules rules) {
  // Normalised once for both ends, so they differ only in the version folder.
  const std::string path = NormalizePath(file.Path, rules);
  return {Join(installRoot, Join(path, file.Name, rules), rules),
          Join(installRoot, Join(RewriteToCurrent(path, version), file.Name, rules), rules)};
}

ExtractionPlaces ExtractionTarget(const std::string& installRoot, const UpdateFile& file,
                                  const std::string& version, PathRules rules) {
  ExtractionPlaces places;
  // The order matters: the target builds on the folder, and the staged name on the target.
  places.folder =
      JoinSlash(installRoot, RewriteToCurrent(NormalizePath(file.Path, rules), version));
  places.target = JoinSlash(places.folder, file.Name);
  places.staged = StagedFile(places.target);
  return places;
}

std::string StagedFile(const std::string& target) { return target + kStagedSuffix; }

std::string LiveFolder(const std::string& installRoot) { return JoinSlash(installRoot, "current"); }

std::string VersionFolder(const std::string& installRoot, const std::string& version) {
  return JoinSlash(installRoot, version);
}

std::string OldVersionFolder(const std::string& installRoot, const std::string& name,
                             PathRules rules) {
  return Join(installRoot, name, rules);
}

}  // namespace lxu::staging_layout
