// Unpacks every input as a package into a jail folder and checks what landed on disk: nothing
// outside the jail, no symbolic link anywhere, no mode bits beyond 0777. The jail sits eight levels
// below a private sandbox folder, so entries that climb a few levels land where the walk sees them;
// for names that would climb further, the places they would reach are checked by name.
#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "utils/zip.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".temp";

struct Sandbox {
  fs::path root;
  fs::path archive;
  fs::path jail;
  // Everything outside the jail that the harness itself made.
  std::set<fs::path> own;
};

Sandbox* sandbox = nullptr;
lxu::fuzz::DroppingLog* drop_log = nullptr;

void RemoveSandbox() {
  if (sandbox == nullptr) return;
  std::error_code ec;
  fs::remove_all(sandbox->root, ec);
}

bool Below(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();
}

bool Present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in the archive's central directory, as Unzip reads them; empty when libzip cannot open
// the input (Unzip then writes nothing).
std::vector<std::string> EntryNames(const fs::path& archive) {
  std::vector<std::string> names;
  int code = 0;
  zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) return names;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw, &zip_discard);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

// Places outside the sandbox that an entry name would reach if its ".." parts were obeyed, with the
// suffix and without; a folder entry is created under its plain name.
std::vector<fs::path> FarPlaces(const std::vector<std::string>& names) {
  std::vector<fs::path> places;
  for (const std::string& name : names) {
    // Joined as text, and as a path join would (an absolute name replacing the jail): both kinds
    // of escape are looked for.
    for (fs::path reached : {fs::path(sandbox->jail.string() + "/" + name), sandbox->jail / name}) {
      fs::path plain = reached.lexically_normal();
      if (!plain.has_filename()) plain = plain.parent_path();
      if (Below(sandbox->root, plain) || plain == sandbox->root) continue;
      places.push_back(plain);
      places.push_back(fs::path(plain.string() + kSuffix));
    }
  }
  return places;
}

void CheckTree() {
  std::error_code ec;
  fs::recursive_directory_iterator it(sandbox->root, fs::directory_options::none, ec);
  lxu::fuzz::Check(!ec, "cannot walk the sandbox", ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    lxu::fuzz::Check(!ec, "cannot walk the sandbox", ec.message());
    const fs::path& path = it->path();
    struct stat st;
    lxu::fuzz::Check(::lstat(path.c_str(), &st) == 0, "cannot examine", path.string());
    lxu::fuzz::Check(!S_ISLNK(st.st_mode), "symbolic link made:", path.string());
    lxu::fuzz::Check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
                     "neither file nor folder made:", path.string());
    lxu::fuzz::Check((st.st_mode & 07000) == 0, "set-id or sticky bit set on", path.string());
    if (path != sandbox->jail && !Below(sandbox->jail, path)) {
      lxu::fuzz::Check(sandbox->own.contains(path), "written outside the jail:", path.string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The archive's own modes reach the disk unmasked, so the 0777 mask is what the check sees.
  ::umask(0);
  drop_log = new lxu::fuzz::DroppingLog;
  lxu::SetLog(drop_log);
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "lxu-fuzz-unzip-XXXXXX").string();
  lxu::fuzz::Check(::mkdtemp(tmpl.data()) != nullptr, "cannot make the sandbox", tmpl);
  sandbox = new Sandbox;
  sandbox->root = tmpl;
  sandbox->archive = sandbox->root / "input.zip";
  sandbox->own.insert(sandbox->archive);
  fs::path level = sandbox->root;
  for (int i = 1; i <= 8; ++i) {
    level /= "d" + std::to_string(i);
    sandbox->own.insert(level);
  }
  sandbox->jail = level / "jail";
  std::atexit(RemoveSandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all(sandbox->jail, ec);
  lxu::fuzz::Check(!ec, "cannot empty the jail", ec.message());
  fs::create_directories(sandbox->jail, ec);
  lxu::fuzz::Check(!ec, "cannot make the jail", ec.message());
  {
    std::ofstream out(sandbox->archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    lxu::fuzz::Check(out.good(), "cannot write the input");
  }

  const std::vector<fs::path> far = FarPlaces(EntryNames(sandbox->archive));
  std::vector<bool> was_there;
  for (const fs::path& place : far) was_there.push_back(Present(place));

  lxu::zip_wrapper::Unzip(sandbox->archive.string(), sandbox->jail.string(), kSuffix).IgnoreError();

  CheckTree();
  for (std::size_t i = 0; i < far.size(); ++i) {
    lxu::fuzz::Check(was_there[i] || !Present(far[i]),
                     "written outside the sandbox:", far[i].string());
  }
  return 0;
}
