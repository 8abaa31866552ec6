// For tests against real servers that cannot be told to cut a transfer: the part and record a cut
// download would have left, in the record's format of resumable_download.cpp.
#pragma once

#include <fstream>
#include <string>

#include "base/json.h"
#include "update/resumable_download.h"

namespace lxu::testing {

// Leaves "<path>.part" holding `have` and "<path>.part.json" naming `url`, `expected` and the
// server's `validator` (an ETag or a Last-Modified date), as a download cut after `have` would.
inline void LeaveCutPart(const std::string& path, const std::string& url,
                         const ExpectedContent& expected, const std::string& have,
                         const std::string& validator) {
  std::ofstream(path + ".part", std::ios::binary | std::ios::trunc) << have;
  std::string record = "{";
  const auto text = [&record](const char* key, const std::string& value, bool last = false) {
    AppendJsonString(record, key, {});
    record += ':';
    AppendJsonString(record, value, {});
    if (!last) record += ',';
  };
  text("url", url);
  record += "\"size\":" + std::to_string(expected.size) + ",";
  text("md5", expected.md5);
  text("sha256", expected.sha256);
  text("validator", validator, true);
  record += '}';
  std::ofstream(path + ".part.json", std::ios::binary | std::ios::trunc) << record;
}

}  // namespace lxu::testing
