#include "update/update_zip.h"

#include "infrastructure/logger/logger.h"
#include "update/update_download.h"
#include "update/update_verifier.h"
#include "utils/directory_wrapper.h"
#include "utils/zip.h"

namespace lxu {
namespace {

constexpr int kExtractionAttempts = 3;

}  // namespace

bool FilesExtractor(const std::vector<UpdateFile>& files, const std::string& version,
                    const std::string& staging, const std::string& installRoot,
                    UpdateRecord& plan) {
  if (files.empty()) return true;
  std::vector<UpdateFile> pending = files;
  int attempt = 0;
  while (attempt < kExtractionAttempts && !pending.empty()) {
    ++attempt;
    Log().Infof(
        "attempts to unzip the file, current number of attempts: %d, maximum number of attempts: "
        "%d",
        attempt, kExtractionAttempts);
    pending = AttemptExtraction(pending, version, staging, installRoot, plan);
    Log().Infof("number of files to be unzipped: %d", pending.size());
  }
  return pending.empty();
}

std::vector<UpdateFile> AttemptExtraction(const std::vector<UpdateFile>& files,
                                          const std::string& version, const std::string& staging,
                                          const std::string& installRoot, UpdateRecord& plan) {
  std::vector<UpdateFile> failed;
  for (const UpdateFile& file : files) {
    const std::string package = PackagePath(staging, file);
    Log().Infof("start unzipping the file: %s, zip address: %s", file.ZipName, package);

    const std::string rewritten =
        RewriteToCurrent(directory_wrapper::NormalizePath(file.Path), version);
    const std::string folder = directory_wrapper::JoinSlash(installRoot, rewritten);
    const std::string target = directory_wrapper::JoinSlash(folder, file.Name);
    if (!LiesInside(installRoot, folder, true) || !LiesInside(installRoot, target, false)) {
      Log().Errorf("update file outside the install root: name=%s, path=%s", file.Name, file.Path);
      failed.push_back(file);
      continue;
    }
    Result<std::string> made = directory_wrapper::GetOrCreate(installRoot, rewritten);
    if (!made.ok()) {
      failed.push_back(file);
      continue;
    }
    if (ExtractFile(package, made.value, target, file.MD5, plan, file.Sha256)) {
      Log().Infof("file [%s] unzip complete.", package);
    } else {
      failed.push_back(file);
    }
  }
  return failed;
}

bool ExtractFile(const std::string& packagePath, const std::string& targetFolder,
                 const std::string& targetFile, const std::string& md5, UpdateRecord& plan,
                 const std::string& sha256) {
  const std::string staged = Sprintf("%s.temp", targetFile);
  // Unzip has logged its own line; the staged file's digests decide.
  zip_wrapper::Unzip(packagePath, targetFolder, ".temp").IgnoreError();
  const bool verified = verifyFileDigests(staged, md5, sha256);
  if (verified) {
    plan.FileCommandQueue.push_back(
        ReplaceRecord{staged, targetFile, ReplaceOperate::OperateMove, md5, 0, sha256});
  }
  return verified;
}

}  // namespace lxu
