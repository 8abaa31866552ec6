// The records that cross the host channel, with their wire values and JSON keys.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/json.h"

namespace lxu {

enum class UpdateOption : std::int32_t { Now = 0, Skip = 1 };
enum class ProgressState : std::int32_t { Begin = 0, End = 1 };
enum class NotifyMethod : std::int32_t {
  KeepAlive = 0,
  GetVersion = 1,
  CanUpdate = 2,
  Progress = 3,
  Completed = 4,
  StoreUpdate = 5,
};

struct Empty {};
constexpr auto JsonFieldsOf(std::type_identity<Empty>) { return std::tuple{}; }

struct UpdateRequest {
  std::string Version{};
  bool Force = false;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdateRequest>) {
  return std::tuple{JsonField{"version", &UpdateRequest::Version},
                    JsonField{"force", &UpdateRequest::Force}};
}

struct UpdateReply {
  UpdateOption Option = UpdateOption::Now;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdateReply>) {
  return std::tuple{JsonField{"option", &UpdateReply::Option}};
}

struct VersionReply {
  std::string Version{};
};
constexpr auto JsonFieldsOf(std::type_identity<VersionReply>) {
  return std::tuple{JsonField{"version", &VersionReply::Version}};
}

struct ProgressRequest {
  // Destination path of the file.
  std::string FileName{};
  ProgressState State = ProgressState::Begin;
  // Number of files in the replacement run.
  std::int32_t Total = 0;
};
constexpr auto JsonFieldsOf(std::type_identity<ProgressRequest>) {
  return std::tuple{JsonField{"name", &ProgressRequest::FileName},
                    JsonField{"state", &ProgressRequest::State},
                    JsonField{"total", &ProgressRequest::Total}};
}

// The socket transport's envelope: the method code and the payload record's JSON text.
struct UpdateMessage {
  NotifyMethod Method = NotifyMethod::KeepAlive;
  std::string Data{};
};
constexpr auto JsonFieldsOf(std::type_identity<UpdateMessage>) {
  return std::tuple{JsonField{"method", &UpdateMessage::Method},
                    JsonField{"data", &UpdateMessage::Data}};
}

}  // namespace lxu
