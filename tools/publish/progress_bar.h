// The one-line progress bar that lxu-publish redraws on a terminal while it publishes a large
// release.
#pragma once

#include <cstddef>
#include <string>

#include "publish/publisher.h"

namespace lxu::publish {

// True when a release of this size is worth a progress bar (many files or many bytes); smaller
// ones get the summary only.
bool IsLargeRelease(const PublishProgress& totals);

// "[#########...........]  45%  9/20 files  1.2 MiB/2.6 MiB" ("9/20 deltas" while deltas are
// made), the bar `width` characters wide
// between the brackets. Totals of 0 count as complete.
std::string RenderProgressBar(const PublishProgress& progress, std::size_t width);

// "512 B", "1.5 KiB", "2.0 MiB", "3.1 GiB".
std::string FormatBytes(std::uint64_t bytes);

}  // namespace lxu::publish
