/*
 * Finds the closing brace of a JSON object that arrives in arbitrary pieces, by carrying nesting
 * depth and string state from one call to the next; it does not check the JSON itself.
 */
#include "request_framing.h"

namespace lxu::host {

JsonObjectFramer::State JsonObjectFramer::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ != State::kIncomplete) break;
    if (object_.empty()) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '{') return state_ = State::kInvalid;
    }
    // Tested before the byte is stored, so an object of exactly kMaxSize bytes still completes.
    if (object_.size() == kMaxSize) return state_ = State::kInvalid;
    object_.push_back(c);
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) state_ = State::kComplete;
    }
  }
  return state_;
}

}  // namespace lxu::host
