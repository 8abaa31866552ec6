// What the fuzz targets share: a logger that drops every record (the decoders' Error lines would
// drown libFuzzer's own output) and a check that stops the run, which libFuzzer reports as a
// finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"

namespace lxu::fuzz {

class DroppingLog final : public logger {
 public:
  void Write(Level, std::string_view) override {}
};

// Aborts with `what` when `condition` is false; an abort is a finding with the input saved.
inline void Check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace lxu::fuzz
