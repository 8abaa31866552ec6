/*
 * Loads the stored plan, appends its records to the caller's plan and hands that to
 * replaceUpdateFile. Each failure before that call is logged and returns early, with journal, host
 * and barrier untouched. The check against the installation root travels along as the admitPlan
 * callback, so a refused plan ends through the run's own failure handling.
 */
#include "update/update_extract.h"

#include "base/json.h"
#include "base/logger.h"
#include "update/update_download.h"

namespace lxu {

namespace {

// A stored plan is outside input: no record may make the run rename, copy, back up or delete
// files outside the installation.
bool PlanInsideRoot(const std::string& root, const UpdateRecord& plan) {
  // The loop goes on after a bad record, so each one gets its own log line.
  bool inside = true;
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    if (LiesInside(root, record.OriginPath, false) &&
        LiesInside(root, record.DestinationPath, false))
      continue;
    Log().Errorf("replacement record outside the installation %s: %s -> %s", root,
                 record.OriginPath, record.DestinationPath);
    inside = false;
  }
  return inside;
}

}  // namespace

void Extract(const Settings& settings, const std::string& installRoot, UpdateRecord& plan,
             CommandJournal& journal, HostCalls* host, ExitBarrier& barrier,
             const ReplaceOptions& options) {
  Result<ReplaceManager> manager = NewReplaceManager(settings.Product, options.appData);
  if (!manager.ok()) {
    Log().Warnf("extract error: %v", manager.err);
    return;
  }
  Result<std::string> bytes = manager.value.Get();
  if (!bytes.ok()) {
    Log().Errorf("read replacement data fail: %v", bytes.err);
    return;
  }
  Result<UpdateRecord> stored = Deserialize<UpdateRecord>(bytes.value);
  if (!stored.ok()) {
    Log().Errorf("deserialise updated record fail: %v", stored.err);
    return;
  }

  plan.UpdateVersion = stored.value.UpdateVersion;
  for (ReplaceRecord& record : stored.value.FileCommandQueue)
    plan.FileCommandQueue.push_back(std::move(record));

  ReplaceOptions run = options;
  // Holds installRoot by reference, so it must not outlive this call. The caller's own admitPlan
  // is asked only after the root check passes; an empty one admits.
  run.admitPlan = [&installRoot, admit = options.admitPlan](UpdateRecord& queued) {
    return PlanInsideRoot(installRoot, queued) && (!admit || admit(queued));
  };
  replaceUpdateFile(settings, installRoot, plan, journal, host, barrier, run);
}

}  // namespace lxu
