/*
 * Turns a product and a name into a path, replaces a file's whole content and reads one back
 * within a bound, passing the first failing call's error up. No state is kept between calls.
 */
#include "update/private_store.h"

#include <vector>

#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu {

Result<std::string> ProductStoreFile(const std::string& product, const AppDataFolder& app_data,
                                     std::string_view name) {
  Result<std::string> base = app_data.Get();
  if (!base.ok()) return base;
  return {directory_wrapper::Join(directory_wrapper::Join(base.value, product), std::string(name)),
          {}};
}

Error ReplaceWhole(const std::string& path, std::string_view bytes) {
  const std::string folder = directory_wrapper::Dir(path);
  // The folder must exist first, since the new content is written beside the target before the
  // rename.
  if (Error err = platform::CreateDirectories(folder, 0700); !err.ok()) return err;
  if (Error err = file_wrapper::ReplaceWhole(path, bytes, 0600, true); !err.ok()) return err;
  // The rename is an entry in the folder, so flushing the file alone would not make it survive a
  // power cut.
  return platform::SyncDirectory(folder);
}

Result<std::string> ReadBounded(const std::string& path, std::int64_t max_bytes) {
  Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd.ok()) return {"", std::move(fd.err)};
  std::string out;
  // One byte past the bound tells a file that is too long from one that just fits, whatever the
  // file's size said when it was opened.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    Result<std::intptr_t> n =
        platform::ReadSome(fd.value.get(), buffer.data(), static_cast<std::intptr_t>(buffer.size()));
    if (!n.ok()) return {"", std::move(n.err)};
    if (n.value == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n.value));
    // Checked after each chunk, so at most one 64 KiB buffer is held beyond the bound. With a
    // bound of 100, 100 bytes pass and 101 fail.
    if (static_cast<std::int64_t>(out.size()) > max_bytes)
      return {"", Errorf("%s is longer than %d bytes", path, max_bytes)};
  }
  return {std::move(out), {}};
}

}  // namespace lxu
