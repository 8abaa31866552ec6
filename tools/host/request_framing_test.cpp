/*
 * Feeds the framer requests in one or several pieces and checks the state it ends in and, for
 * complete ones, the exact text it kept.
 */
#include "host/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lxu::host {
namespace {

using State = JsonObjectFramer::State;

TEST(JsonObjectFramerTest, FindsTheEndOfTheObject) {
  struct Case {
    std::vector<std::string> pieces;
    State state;
    std::string object;
  };
  const Case cases[] = {
      {{R"({"method":0,"data":"{}"})"}, State::kComplete, R"({"method":0,"data":"{}"})"},
      {{R"({"method":2,"da)", R"(ta":"{\"version\":\"1.0\",)", R"(\"force\":false}"})"},
       State::kComplete,
       R"({"method":2,"data":"{\"version\":\"1.0\",\"force\":false}"})"},
      // Braces and escaped quotes inside strings do not count.
      {{R"({"data":"}}\"}{\\"})"}, State::kComplete, R"({"data":"}}\"}{\\"})"},
      {{"\r\n  ", R"({"a":[1,{"b":2}]})", "trailing"}, State::kComplete, R"({"a":[1,{"b":2}]})"},
      {{R"({"method":0,"data":"{}")"}, State::kIncomplete, ""},
      {{"[1]"}, State::kInvalid, ""},
      {{"  x{}"}, State::kInvalid, ""},
      {{"{\"a\":\"" + std::string(JsonObjectFramer::kMaxSize, 'a') + "\"}"}, State::kInvalid, ""},
  };
  for (const Case& c : cases) {
    JsonObjectFramer framer;
    State state = State::kIncomplete;
    // Only the state after the last piece is compared. In the fourth case "trailing" arrives after
    // completion and must change neither the state nor the object.
    for (const std::string& piece : c.pieces) state = framer.Feed(piece);
    EXPECT_EQ(state, c.state) << c.pieces[0].substr(0, 40);
    // An unfinished or refused request may leave partial text in the framer, so its object is not
    // compared.
    if (c.state == State::kComplete) {
      EXPECT_EQ(framer.object(), c.object);
    }
  }
}

}  // namespace
}  // namespace lxu::host
