// Where a socket request ends: LxUpdater writes one JSON object with no terminator and keeps its
// side of the connection open, so the object's closing brace is the only end there is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lxu::host {

class JsonObjectFramer {
 public:
  enum class State { kIncomplete, kComplete, kInvalid };

  // Adds received bytes. kComplete once the top-level object has closed (later bytes are ignored);
  // kInvalid when the first non-blank byte is not '{' or the request exceeds `max_size` bytes.
  State Feed(std::string_view bytes);

  // The object's text, from its '{' to its '}', once kComplete.
  const std::string& object() const { return object_; }

  static constexpr std::size_t kMaxSize = 64 * 1024;

 private:
  State state_ = State::kIncomplete;
  std::string object_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace lxu::host
