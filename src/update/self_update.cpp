/*
 * Replaces the running updater program with another signed build and settles a replacement that
 * was cut off. Consider picks an entry and hands it to take, which downloads, copies, hashes,
 * self-tests and swaps it in; the candidate answers the self-test through RunSelfTest in its own
 * process. The journal and the ".new" and ".old" files beside the program carry the state from one
 * process to the next. FinishInterruptedSwap has to run at start, before Consider, because take
 * deletes a leftover ".new" and writes over the journal. CycleFinished comes after a cycle, as it
 * gives up the previous program.
 */
#include "update/self_update.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/kill_point.h"
#include "platform/program_swap.h"
#include "update/key_stamp.h"
#include "update/private_store.h"
#include "update/program_version.h"
#include "update/resumable_download.h"
#include "update/update_http.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

constexpr char kJournalName[] = "self_update.json";
constexpr std::int64_t kMaxJournal = 64 * 1024;
constexpr std::size_t kMaxUrl = 2048;
// The self-test prints one short line; anything longer is not that line.
constexpr std::size_t kMaxSelfTestOutput = 16 * 1024;

struct SwapJournal {
  std::string state;  // "begin" or "swapped"
  std::string version;
  std::string program;
};
constexpr auto JsonFieldsOf(std::type_identity<SwapJournal>) {
  return std::tuple{JsonField{"state", &SwapJournal::state},
                    JsonField{"version", &SwapJournal::version},
                    JsonField{"program", &SwapJournal::program}};
}

struct SelfTestAnswer {
  std::string version;
  std::vector<std::string> keys;
};
constexpr auto JsonFieldsOf(std::type_identity<SelfTestAnswer>) {
  return std::tuple{JsonField{"version", &SelfTestAnswer::version},
                    JsonField{"keys", &SelfTestAnswer::keys}};
}

// Digests are compared as plain strings further down, so a single spelling is admitted: "AB" is
// refused where "ab" passes.
bool IsLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Both names stay in the program's own folder. The swap, CycleFinished and the start-up step all
// derive them here, so a changed suffix would strand the files of a swap already under way.
std::string Kept(const std::string& program) { return program + ".old"; }
std::string Staged(const std::string& program) { return program + ".new"; }

Result<std::string> JournalPath(const std::string& product, const AppDataFolder& app_data) {
  return ProductStoreFile(product, app_data, kJournalName);
}

Error WriteJournal(const std::string& path, const SwapJournal& journal) {
  Result<std::string> bytes = Serialize(journal);
  if (!bytes.ok()) return bytes.err;
  return ReplaceWhole(path, bytes.value);
}

Result<SwapJournal> ReadJournal(const std::string& path) {
  Result<std::string> bytes = ReadBounded(path, kMaxJournal);
  if (!bytes.ok()) return {{}, bytes.err};
  return Deserialize<SwapJournal>(bytes.value);
}

// The order matters: selfTest runs a binary search over this list.
std::vector<std::string> SortedIds(const std::vector<ReleaseKey>& keys) {
  std::vector<std::string> ids;
  for (const ReleaseKey& key : keys) ids.push_back(key.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Names an entry in refused_. Size and md5 are left out, so an entry that differs in those alone
// still counts as refused, while a new url or sha256 gets a fresh attempt.
std::string EntryKey(const UpdaterEntry& entry) {
  return entry.platform + "|" + entry.version + "|" + entry.sha256 + "|" + entry.url;
}

// Passing an error_code makes the iterator report failure instead of throwing. An empty folder
// gives an end iterator without an error and so counts as openable.
bool CanOpenFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::u8path(path), error);
  return !error;
}

}  // namespace

// Returns the first problem found. take calls this before it uses any field, which matters for the
// version above all: it becomes a folder name there.
std::string UpdaterEntryProblem(const UpdaterEntry& entry) {
  if (entry.platform != "linux-x86_64" && entry.platform != "windows-x86" &&
      entry.platform != "windows-x86_64")
    return "unknown platform";
  if (!IsPlainVersion(entry.version)) return "version is not four numbers";
  if (entry.url.size() > kMaxUrl) return "url too long";
  if (!StartsWithFold(entry.url, "http://") && !StartsWithFold(entry.url, "https://"))
    return "url is not http or https";
  // The cast keeps bytes from 0x80 up out of the refusal: where char is signed they would be
  // negative and so compare as below 0x20.
  if (std::any_of(entry.url.begin(), entry.url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return "url holds spaces or control characters";
  if (entry.size <= 0 || entry.size > kMaxUpdaterSize) return "size out of bounds";
  if (!IsLowerHex(entry.md5, 32)) return "md5 is not 32 lowercase hexadecimal digits";
  if (!IsLowerHex(entry.sha256, 64)) return "sha256 is not 64 lowercase hexadecimal digits";
  return {};
}

const UpdaterEntry* ChooseUpdater(const std::vector<UpdaterEntry>& entries,
                                  std::string_view platform, const std::string& own,
                                  bool rollback) {
  for (const UpdaterEntry& entry : entries) {
    if (entry.platform != platform) continue;
    const std::optional<int> order = OrderVersions(entry.version, own);
    // A version that cannot be compared is passed over, and so is an equal one, even in a
    // rollback; otherwise a rollback release would install the running version over itself at each
    // cycle.
    if (!order || *order == 0) continue;
    if (*order < 0 && !rollback) continue;
    return &entry;
  }
  return nullptr;
}

void SelfUpdater::Consider(const SignedRelease& release, const std::string& staging,
                           const ProxyConfig& proxy, const HttpLimits& limits) {
  if (options_.keys.empty()) return;  // nothing vouches for downloaded code
  const std::vector<UpdaterEntry>& entries = release.updaters;
  const bool rollback = release.rollback;
  // This loop has no part in the choice. It logs what ChooseUpdater passes over silently below.
  for (const UpdaterEntry& entry : entries) {
    if (entry.platform != options_.platform) continue;
    const std::optional<int> order = OrderVersions(entry.version, options_.version);
    if (order && *order < 0 && !rollback) {
      Log().Infof("updater %s offered is lower than this one (%s) and not a rollback; kept",
                  entry.version, options_.version);
    }
  }
  const UpdaterEntry* chosen = ChooseUpdater(entries, options_.platform, options_.version, rollback);
  if (chosen == nullptr) return;
  const std::string key = EntryKey(*chosen);
  // The set lives in memory, so a restarted process tries a refused entry again.
  if (refused_.contains(key)) return;
  Log().Infof("new updater offered: version %s (this one %s)", chosen->version, options_.version);
  if (Error err = take(*chosen, release.key_id, staging, proxy, limits); !err.ok()) {
    // take comes back with an error on each of its paths, also when the file was swapped but the
    // new program did not start. Recording the key then keeps the next cycle from swapping a
    // second time.
    refused_.insert(key);
    Log().Errorf("new updater %s refused, this one goes on: %v", chosen->version, err);
  }
}

// Up to the first journal write a failure costs no more than the staged copy, and the running
// program's file is untouched. From there on every failing step has to undo the ones before it.
Error SelfUpdater::take(const UpdaterEntry& entry, const std::string& signer,
                        const std::string& staging, const ProxyConfig& proxy,
                        const HttpLimits& limits) {
  if (const std::string problem = UpdaterEntryProblem(entry); !problem.empty())
    return Errorf("updater entry: %s", problem);
  const std::string folder =
      directory_wrapper::Join(directory_wrapper::Join(staging, "updater"), entry.version);
  if (Result<std::string> made = directory_wrapper::GetOrCreateDir(folder); !made.ok())
    return made.err;
  const std::string downloaded =
      directory_wrapper::Join(folder, directory_wrapper::Base(options_.program));
  {
    // Closed before anything else runs: nothing of the transfer may reach the new program.
    Result<http_wrapper> client = NewHttpClient(HttpProxyOf(proxy), limits);
    if (!client.ok()) return client.err;
    const ExpectedContent expected{entry.size, entry.md5, entry.sha256};
    if (Error err = DownloadResumable(client.value, entry.url, downloaded, expected); !err.ok())
      return Error::Wrap("download: ", std::move(err));
  }

  // Beside the running program, so that the swap is a rename on one file system; verified again
  // there, since that copy is what will run.
  const std::string staged = Staged(options_.program);
  file_wrapper::DeleteFileIfExist(staged);
  if (Error err = file_wrapper::Copy(downloaded, staged); !err.ok()) return err;
  // Once the copy exists the download is dropped, so an attempt that fails later starts with a new
  // transfer. If the copy itself fails, the download stays in the staging folder.
  file_wrapper::DeleteFileIfExist(downloaded);
  const hash_wrapper::FileDigests digests = hash_wrapper::GetFileDigests(staged);
  if (digests.sha256 != entry.sha256 || digests.md5 != entry.md5) {
    file_wrapper::DeleteFileIfExist(staged);
    return Errorf("copy of the new updater at %s does not have the signed digests", staged);
  }
  if (Error err = platform::MakeExecutable(staged); !err.ok()) {
    file_wrapper::DeleteFileIfExist(staged);
    return err;
  }
  // Runs before the journal is written: a candidate that fails leaves no swap for the next start
  // to settle.
  if (Error err = selfTest(staged, entry, signer); !err.ok()) {
    file_wrapper::DeleteFileIfExist(staged);
    return Error::Wrap("self-test: ", std::move(err));
  }
  Log().Infof("new updater %s passed its self-test", entry.version);

  Result<std::string> journal = JournalPath(options_.product, options_.appData);
  if (!journal.ok()) {
    file_wrapper::DeleteFileIfExist(staged);
    return Error::Wrap("swap journal: ", std::move(journal.err));
  }
  // The crash tests end the process at each of the swap's steps.
  platform::ArmKillPoints(true);
  // The destructor disarms the kill points on every return below, so they stay armed for the swap
  // alone.
  const struct Disarm {
    ~Disarm() { platform::ArmKillPoints(false); }
  } disarm;
  SwapJournal record{"begin", entry.version, options_.program};
  platform::KillPoint();
  // "begin" must be on disk before the first rename. Without a journal the start-up step takes
  // ".new", and on Windows ".old" as well, for leftovers and deletes them, although ".old" may
  // then be the one working program.
  if (Error err = WriteJournal(journal.value, record); !err.ok()) {
    file_wrapper::DeleteFileIfExist(staged);
    return Error::Wrap("swap journal: ", std::move(err));
  }
  const std::string kept = Kept(options_.program);
  platform::KillPoint();
  if (Error err = platform::LinkAside(options_.program, kept); !err.ok()) {
    file_wrapper::DeleteFileIfExist(staged);
    file_wrapper::Remove(journal.value).IgnoreError();
    return err;
  }
  platform::KillPoint();
  if (Error err = platform::MoveInto(staged, options_.program); !err.ok()) {
    // Nothing replaced: the running program's file is back under its name alone.
#ifdef _WIN32
    platform::MoveInto(kept, options_.program).IgnoreError();
#else
    file_wrapper::Remove(kept).IgnoreError();
#endif
    file_wrapper::DeleteFileIfExist(staged);
    file_wrapper::Remove(journal.value).IgnoreError();
    return err;
  }
  record.state = "swapped";
  platform::KillPoint();
  // Written after the rename, so "swapped" never stands for a file that is not yet in place.
  if (Error err = WriteJournal(journal.value, record); !err.ok())
    Log().Warnf("swap journal: %v", err);  // the start-up step finds "begin" and the file swapped
  Log().Infof("updater %s is in place, it takes over this process", entry.version);
  platform::KillPoint();
  Error err = platform::TakeOver(options_.program, options_.arguments);
  // The file is swapped and the journal says so: the next start runs the new build. Taking the
  // entry again would put the new build over the kept old one.
  return Errorf("start error: %v; this one goes on until the next start", err);
}

// Runs the candidate as a child process under a time limit and an output limit, then holds its
// answer against the entry and this program's keys. An empty error means that it passed.
Error SelfUpdater::selfTest(const std::string& candidate, const UpdaterEntry& entry,
                            const std::string& signer) {
  Result<platform::BoundedRun> run = platform::RunBounded(
      candidate, {"-self-test", "-install-root", options_.installRoot}, options_.selfTestLimit,
      kMaxSelfTestOutput);
  if (!run.ok()) return run.err;
  if (run.value.timed_out) return Error("no answer in time, killed");
  if (run.value.status != 0) return Errorf("exit status %d", run.value.status);
  std::string line = run.value.output;
  // Takes off one line ending, the "\n" first because "\r" stands before it. A second newline is
  // left in the text and refuses the answer just below.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find('\n') != std::string::npos) return Error("more than one line of output");
  Result<SelfTestAnswer> answer = Deserialize<SelfTestAnswer>(line);
  if (!answer.ok()) return Error::Wrap("answer: ", std::move(answer.err));
  if (answer.value.version != entry.version)
    return Errorf("it reports version [%s], the manifest %s", answer.value.version.substr(0, 40),
                  entry.version);
  if (answer.value.keys.empty()) return Error("it carries no release keys");
  const std::vector<std::string> trusted = SortedIds(options_.keys);
  // The candidate's keys must be a subset of ours that includes the signer. With our keys a and b
  // and signer a, the answers [a] and [a, b] pass, [a, c] fails here and [b] fails at the next
  // check.
  for (const std::string& id : answer.value.keys) {
    if (!std::binary_search(trusted.begin(), trusted.end(), id))
      return Errorf("it carries release key [%s], which this updater does not trust",
                    id.substr(0, 16));
  }
  // A build without this key could not verify a further release signed with it.
  if (std::find(answer.value.keys.begin(), answer.value.keys.end(), signer) ==
      answer.value.keys.end())
    return Errorf("it lacks release key %s, which signed this release", signer);
  return {};
}

void SelfUpdater::CycleFinished() {
  Result<std::string> journal = JournalPath(options_.product, options_.appData);
  if (!journal.ok() || !file_wrapper::Exists(journal.value)) return;
  Result<SwapJournal> record = ReadJournal(journal.value);
  // The version check matters when the new program failed to start: the old process goes on with
  // its cycles, finds "swapped" with a version other than its own, and leaves ".old" alone.
  if (!record.ok() || record.value.state != "swapped" || record.value.version != options_.version)
    return;
  // The journal goes last, so if its removal fails a later cycle comes through here again.
  file_wrapper::DeleteFileIfExist(Kept(options_.program));
  if (Error err = file_wrapper::Remove(journal.value); !err.ok()) {
    Log().Warnf("swap journal: %v", err);
    return;
  }
  Log().Infof("updater %s finished a cycle, the previous updater is removed", options_.version);
}

// Decides from two facts: the journal's state and whether ".new" still exists. The final rename
// uses up ".new", so its absence under "begin" shows that the new build already has the program's
// name.
void FinishInterruptedSwap(const std::string& program, const std::string& product,
                           const AppDataFolder& app_data) {
  Result<std::string> journal = JournalPath(product, app_data);
  if (!journal.ok()) return;
  const std::string kept = Kept(program);
  const std::string staged = Staged(program);
  if (!file_wrapper::Exists(journal.value)) {
    // No swap under way: a proven copy that never went in place is of no use.
    file_wrapper::DeleteFileIfExist(staged);
#ifdef _WIN32
    // The old program was still running when the new one took over; it has ended by now.
    file_wrapper::DeleteFileIfExist(kept);
#endif
    return;
  }
  Result<SwapJournal> record = ReadJournal(journal.value);
  if (!record.ok() || (record.value.state != "begin" && record.value.state != "swapped")) {
    // Not ours to act on; whatever the files are, "<program>" is what runs.
    Log().Warnf("swap journal unreadable, dropped: %v", record.err);
    file_wrapper::Remove(journal.value).IgnoreError();
    return;
  }
  if (record.value.state == "begin") {
    if (file_wrapper::Exists(staged)) {
      // Killed before the new file took the name: the old one is still (or again) in place.
#ifdef _WIN32
      if (!file_wrapper::Exists(program) && file_wrapper::Exists(kept))
        platform::MoveInto(kept, program).IgnoreError();
#else
      // Here ".old" is a second name of the same file, so deleting it leaves the program in place
      // under its own name.
      file_wrapper::DeleteFileIfExist(kept);
#endif
      file_wrapper::DeleteFileIfExist(staged);
      file_wrapper::Remove(journal.value).IgnoreError();
      Log().Infof("interrupted updater swap to %s undone", record.value.version);
      return;
    }
    // The process ended between the rename and the second journal write. The state is caught up
    // because CycleFinished acts on "swapped" alone.
    record.value.state = "swapped";
    if (Error err = WriteJournal(journal.value, record.value); !err.ok())
      Log().Warnf("swap journal: %v", err);
  }
  Log().Infof("updater swap to %s finished; the previous updater stays until a cycle ends",
              record.value.version);
}

// The candidate's side of selfTest. Every failing check returns before anything is printed, so the
// parent sees either an exit status of 1 or one whole line.
int RunSelfTest(const std::vector<std::string>& arguments) {
  std::string install_root;
  // Reads name and value pairs from index 0: {"-install-root", "/opt/x"} gives "/opt/x". A last
  // name without a value is ignored, and a repeated option takes its last value.
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == "-install-root") install_root = arguments[i + 1];
  }
  if (install_root.empty()) install_root = directory_wrapper::GetExecuteDir();
  Result<ProgramKeys> keys =
      ProgramKeysFrom(OwnKeyStampBlock(), BuiltInReleaseKeys(), BuiltInRequestKey());
  if (!keys.ok()) return 1;
  Result<std::string> app_data = AppDataFolder{}.Get();
  if (!app_data.ok() || !CanOpenFolder(app_data.value) || !CanOpenFolder(install_root)) return 1;
  SelfTestAnswer answer{ProgramVersion(), {}};
  for (const ReleaseKey& key : keys.value.release_keys) answer.keys.push_back(key.id);
  Result<std::string> line = Serialize(answer);
  if (!line.ok()) return 1;
  std::fputs((line.value + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace lxu
