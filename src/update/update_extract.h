// The stored-plan mode (-handle 1): the plan stored in replace.json when the host deferred an
// update is read back and put in place. Runs once, on the update task.
#pragma once

#include <string>

#include "config/settings.h"
#include "update/common/replace_record.h"
#include "update/update_io.h"
#include "update/update_ipc.h"

namespace lxu {

// Reads replace.json into `plan` (expected empty) and runs replaceUpdateFile with it.
// A plan that cannot be found, read or parsed: one line names why and nothing changes on disk.
// A stored record whose origin or destination lies outside `installRoot`: an Error line names it,
// nothing of the plan is put in place (the run ends as failed) and replace.json is removed.
// Otherwise as replaceUpdateFile, which removes replace.json after success and failure alike.
void Extract(const Settings& settings, const std::string& installRoot, UpdateRecord& plan,
             CommandJournal& journal, HostCalls* host, ExitBarrier& barrier,
             const ReplaceOptions& options = {});

}  // namespace lxu
