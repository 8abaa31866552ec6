// Package extraction: each verified package is unpacked beside the installed file it replaces,
// under that file's name with ".temp" added, proven by MD5 and queued as a move. No installed file
// changes here. Runs on the task that holds the update cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/update_info.h"
#include "update/common/replace_record.h"

namespace lxu {

// The bytes that may still be written on the file system that holds `folder`; empty asks the
// platform. Tests give their own answer.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::string& folder)>;

// One unpacking thread per core, up to four.
int DefaultUnpackWorkers();

class PreparePool;

// Unpacks packages on worker threads while later ones are still being fetched, so that unpacking
// overlaps the transfer; logs nothing. Before FilesExtractor takes it over, an entry is unpacked
// only once its package is proven, and only when that leaves nothing a failed download would not:
// its folder is there and nothing is at its ".temp" name (a deferred plan's staged file is never
// written early). Abandon, or the destructor when FilesExtractor never took it over, stops the
// threads and removes the ".temp" files made ahead. Without several cores, or with two entries
// sharing a staged file or a package, it does nothing. An entry is taken ahead only while the free
// space holds the most it can unpack, added to that of the entries taken before it (`freeSpace`
// is then asked on the worker threads).
class UnpackAhead {
 public:
  UnpackAhead(const std::vector<UpdateFile>& files, const std::string& version,
              const std::string& staging, const std::string& installRoot,
              int workers = DefaultUnpackWorkers(), FreeSpaceQuery freeSpace = {});
  ~UnpackAhead();
  UnpackAhead(const UnpackAhead&) = delete;
  UnpackAhead& operator=(const UnpackAhead&) = delete;

  // Entry `index`'s package is staged and proven; it stays as it is until the extraction.
  void Proven(size_t index);
  void Abandon();

 private:
  friend bool FilesExtractor(const std::vector<UpdateFile>&, const std::string&, const std::string&,
                             const std::string&, UpdateRecord&, int, UnpackAhead*,
                             const FreeSpaceQuery&);
  std::unique_ptr<PreparePool> TakeOver();

  std::unique_ptr<PreparePool> pool_;
};

// Up to three attempts, each over the entries the one before left failed (none for an empty
// list, which logs nothing). True when every entry's staged file verified. Either way the move
// records of the entries that succeeded are on `plan`'s queue, in order of success. A staged
// file that fails its check is deleted, with whatever its package wrote; one already right from
// an earlier attempt or cycle passes. `ahead`, made for the same list, root and version, gives
// the first attempt what it unpacked; the log, the queue and the files are those of a run
// without it.
//
// Before anything is unpacked, the most the whole list can unpack (each entry bounded by its
// Size, or else by the sizes its package declares) must fit the free space below `installRoot`
// (`freeSpace`, the platform's answer when empty), less what staged files already there take;
// otherwise, or when the free space cannot be learnt, an Error line says so, the files unpacked
// ahead are removed and the result is false without an attempt.
bool FilesExtractor(const std::vector<UpdateFile>& files, const std::string& version,
                    const std::string& staging, const std::string& installRoot, UpdateRecord& plan,
                    int workers = DefaultUnpackWorkers(), UnpackAhead* ahead = nullptr,
                    const FreeSpaceQuery& freeSpace = {});

// One attempt over `files`; returns the entries that failed, in their order. An entry whose target
// folder or file would lie outside `installRoot` fails without anything made or unpacked for it.
// With `workers` above one, packages of one file each are unpacked and hashed on that many
// threads ahead of the calling thread, which writes every line and queues every move in list
// order: the log, the queue and the files on disk are those of one entry after the other.
std::vector<UpdateFile> AttemptExtraction(const std::vector<UpdateFile>& files,
                                          const std::string& version, const std::string& staging,
                                          const std::string& installRoot, UpdateRecord& plan,
                                          int workers = DefaultUnpackWorkers());

// Unpacks `packagePath` into `targetFolder` with the suffix ".temp" and tests "<targetFile>.temp"
// against `md5` (and `sha256` when a signed release gives one, from the same read); the digests
// alone decide (a staged file already right passes even when unpacking fails). On true an
// OperateMove record from the staged file to `targetFile` is on `plan`'s queue, and what a failed
// unpacking wrote beside it is deleted; on false the staged file and everything the package
// wrote are deleted. The staged file unpacks to at most `size` bytes (when not negative) and
// every entry to at most its declared size; with `sha256` (a signed release) a package holding
// any other entry is refused before anything is written.
bool ExtractFile(const std::string& packagePath, const std::string& targetFolder,
                 const std::string& targetFile, const std::string& md5, UpdateRecord& plan,
                 const std::string& sha256 = "", std::intptr_t size = -1);

}  // namespace lxu
