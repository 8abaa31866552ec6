// Package extraction: each verified package is unpacked beside the installed file it replaces,
// under that file's name with ".temp" added, proven by MD5 and queued as a move. No installed file
// changes here. Runs on the task that holds the update cycle.
#pragma once

#include <string>
#include <vector>

#include "model/update_info.h"
#include "update/common/replace_record.h"

namespace lxu {

// One unpacking thread per core, up to four.
int DefaultUnpackWorkers();

// Up to three attempts, each over the entries the one before left failed (none for an empty
// list, which logs nothing). True when every entry's staged file verified. Either way the move
// records of the entries that succeeded are on `plan`'s queue, in order of success; staged files
// are never deleted here.
bool FilesExtractor(const std::vector<UpdateFile>& files, const std::string& version,
                    const std::string& staging, const std::string& installRoot, UpdateRecord& plan,
                    int workers = DefaultUnpackWorkers());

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
// OperateMove record from the staged file to `targetFile` is on `plan`'s queue.
bool ExtractFile(const std::string& packagePath, const std::string& targetFolder,
                 const std::string& targetFile, const std::string& md5, UpdateRecord& plan,
                 const std::string& sha256 = "");

}  // namespace lxu
