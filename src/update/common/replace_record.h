// The replacement plan (what is to be put where) and the journal of steps carried out on disk.
// The plan's JSON form is replace.json; its member names are the field names.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace lxu {

enum class ReplaceOperate : std::intptr_t { OperateMove = 0, OperateCopy = 1 };
enum class UpdateFileCommand : std::intptr_t { CommandBackup = 0, CommandCreate = 1 };

// One file to put in place.
struct ReplaceRecord {
  std::string OriginPath;
  std::string DestinationPath;
  ReplaceOperate Operate = ReplaceOperate::OperateMove;
  // MD5 text the destination must have afterwards.
  std::string FileHash;
  // How often the backup step failed; 0 in every stored plan.
  std::intptr_t TryCount = 0;
  // SHA-256 text the destination must have afterwards, when a signed release vouches for it; empty
  // otherwise. Not part of replace.json (a stored plan's digests are kept beside it).
  std::string FileSha256;
};
constexpr auto JsonFieldsOf(std::type_identity<ReplaceRecord>) {
  return std::tuple{JsonField{"OriginPath", &ReplaceRecord::OriginPath},
                    JsonField{"DestinationPath", &ReplaceRecord::DestinationPath},
                    JsonField{"Operate", &ReplaceRecord::Operate}, JsonField{"FileHash", &ReplaceRecord::FileHash},
                    JsonField{"TryCount", &ReplaceRecord::TryCount}};
}

// The plan.
struct UpdateRecord {
  std::string UpdateVersion;
  std::vector<ReplaceRecord> FileCommandQueue;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdateRecord>) {
  return std::tuple{JsonField{"UpdateVersion", &UpdateRecord::UpdateVersion},
                    JsonField{"FileCommandQueue", &UpdateRecord::FileCommandQueue}};
}

// One step carried out on disk.
struct CommandRecord {
  UpdateFileCommand Operation = UpdateFileCommand::CommandBackup;
  std::string SourcePath;
  std::string DestinationPath;
};
constexpr auto JsonFieldsOf(std::type_identity<CommandRecord>) {
  return std::tuple{JsonField{"Operation", &CommandRecord::Operation},
                    JsonField{"SourcePath", &CommandRecord::SourcePath},
                    JsonField{"DestinationPath", &CommandRecord::DestinationPath}};
}

using CommandJournal = std::vector<CommandRecord>;

}  // namespace lxu
