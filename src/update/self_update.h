// The updater replacing itself: a build that checks release signatures takes the signed
// manifest's "updater" entry for its own platform when it offers another version than its own
// (higher, or lower only in a rollback release). The program file is downloaded into the staging
// folder and verified like a package, copied beside the running program as "<program>.new",
// verified again, run once as "<new> -self-test" (it must answer with the entry's version and this
// updater's release keys), then swapped in under a journal and started in this process's place.
// A build without release keys never gets here: downloaded code runs only when a signature vouches
// for it.
//
// The swap, journaled in <app-data>/<product>/self_update.json (replaced whole at each step):
//   "begin":   "<program>.new" is proven; next "<program>.old" becomes a second name of the
//              running file (Windows: the running file is renamed to it), then "<program>.new" is
//              renamed over "<program>".
//   "swapped": "<program>" is the new build; "<program>.old" stays until the new one finished a
//              cycle, then it and the journal go.
// At start FinishInterruptedSwap settles a journal left by a killed process so that "<program>"
// is a whole, working build, old or new.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "update/common/replace.h"
#include "update/signed_release.h"
#include "utils/http.h"

namespace lxu {

// The bound on an updater program's size.
inline constexpr std::int64_t kMaxUpdaterSize = std::int64_t{256} << 20;

// Why `entry` cannot be used at all (a field out of bounds or malformed); empty when it can.
std::string UpdaterEntryProblem(const UpdaterEntry& entry);

// The entry for `platform` that the running version `own` should take: its version higher than
// `own`, or lower when `rollback`; nullptr when none. Entries of other platforms are passed over.
const UpdaterEntry* ChooseUpdater(const std::vector<UpdaterEntry>& entries,
                                  std::string_view platform, const std::string& own,
                                  bool rollback);

struct SelfUpdateOptions {
  // The running program's file and the arguments it was started with (argv[0] included).
  std::string program;
  std::vector<std::string> arguments;
  std::string version;
  std::string platform;
  // The keys this program trusts. The new build must carry the key that verified the release
  // offering it and no key outside these: it can never widen the trust it is installed under.
  std::vector<ReleaseKey> keys;
  std::string product;
  AppDataFolder appData;
  std::string installRoot;
  std::chrono::milliseconds selfTestLimit = std::chrono::seconds(10);
};

class SelfUpdater {
 public:
  explicit SelfUpdater(SelfUpdateOptions options) : options_(std::move(options)) {}

  // One cycle's look at a signed release's entries. Returns when there is nothing to take, or the
  // entry was refused (an Error record says why, and it is not tried again by this process); a
  // successful swap ends in the new program taking over the process and does not return (unless
  // that start fails: logged, the file stays swapped and the next start runs the new build).
  void Consider(const SignedRelease& release, const std::string& staging,
                const ProxyConfig& proxy, const HttpLimits& limits);

  // After a cycle of this process: a swap this program finished ("swapped" in the journal) has
  // served its purpose, and "<program>.old" and the journal go.
  void CycleFinished();

 private:
  Error take(const UpdaterEntry& entry, const std::string& signer, const std::string& staging,
             const ProxyConfig& proxy, const HttpLimits& limits);
  Error selfTest(const std::string& candidate, const UpdaterEntry& entry,
                 const std::string& signer);

  const SelfUpdateOptions options_;
  std::set<std::string> refused_;
};

// The start-up step: settles what a killed swap left behind (see the journal above). Logs what it
// did; errors are logged and the program goes on.
void FinishInterruptedSwap(const std::string& program, const std::string& product,
                           const AppDataFolder& app_data);

// "lxupdater -self-test [-install-root DIR]": reads this program's key block, checks that the
// app-data folder and the install root (the program's own folder by default) can be opened, and
// prints one JSON line {"version":..,"keys":[..]}. Returns the exit status: 0, or 1 with nothing
// printed on standard output when a check fails.
int RunSelfTest(const std::vector<std::string>& arguments);

}  // namespace lxu
