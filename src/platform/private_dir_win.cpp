#include <windows.h>
// windows.h first: the Windows headers below need it.
#include <aclapi.h>
#include <ntsecapi.h>  // RtlGenRandom, in advapi32
#include <sddl.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/private_dir.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using UniqueLocal = std::unique_ptr<void, LocalFreer>;

// One TOKEN_* structure of the process token, in storage that keeps the SID it points into.
Result<std::vector<unsigned char>> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return {{}, CallError("GetTokenInformation", GetLastError())};
  std::vector<unsigned char> data(size);
  if (!GetTokenInformation(token, kind, data.data(), size, &size)) {
    return {{}, CallError("GetTokenInformation", GetLastError())};
  }
  return {std::move(data), {}};
}

// The process's user, and the owner it gives what it creates (the Administrators group for an
// elevated process, whose new folders are owned by that group rather than by the user).
struct Identity {
  std::vector<unsigned char> user;   // TOKEN_USER
  std::vector<unsigned char> owner;  // TOKEN_OWNER
  PSID user_sid() const { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
  PSID owner_sid() const { return reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner; }
};

Result<Identity> CurrentIdentity() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return {{}, CallError("OpenProcessToken", GetLastError())};
  }
  UniqueHandle token(raw);
  Result<std::vector<unsigned char>> user = TokenInformation(raw, TokenUser);
  if (!user.ok()) return {{}, user.err};
  Result<std::vector<unsigned char>> owner = TokenInformation(raw, TokenOwner);
  if (!owner.ok()) return {{}, owner.err};
  return {{std::move(user.value), std::move(owner.value)}, {}};
}

// Full access for the user and the system alone, kept from what the parent folder would pass on:
// the counterpart of mode 0700. Empty when it cannot be built; the folder then gets the temporary
// folder's own, which already admits only its user.
UniqueLocal PrivateSecurity(PSID user) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return UniqueLocal();
  const UniqueLocal text_owner(text);
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + text + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return UniqueLocal();
  }
  return UniqueLocal(descriptor);
}

// Names drawn for a random folder before giving up: a taken name is another user guessing, and
// with 60 random bits each a run of them means something else is wrong.
constexpr int kUniqueAttempts = 16;
constexpr std::size_t kUniqueSuffix = 12;
static_assert(kUniqueSuffixMin <= kUniqueSuffix && kUniqueSuffix <= kUniqueSuffixMax);

// kUniqueSuffix characters from the system's cryptographic generator; lower case only, since
// names that differ in case alone are one name here. Empty when the generator fails.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";  // 32: no bias
  std::array<unsigned char, kUniqueSuffix> bytes{};
  if (!RtlGenRandom(bytes.data(), static_cast<ULONG>(bytes.size()))) return "";
  std::string out;
  for (const unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

}  // namespace

PrivateDirectoryCheck EnsurePrivateDirectory(const std::string& path) {
  Result<Identity> identity = CurrentIdentity();
  if (!identity.ok()) return {identity.err, false};
  const std::wstring wide = Widen(path);

  const UniqueLocal descriptor = PrivateSecurity(identity.value.user_sid());
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (!CreateDirectoryW(wide.c_str(), descriptor ? &security : nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      return {Error("mkdir " + path + ": " + SystemMessage(code)), false};
    }
  }

  // Examined through one handle that does not follow a link or junction: one planted at this name
  // by another user must not redirect the packages, and nothing can be swapped in between checks.
  HANDLE raw =
      CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    return {Error("open " + path + ": " + SystemMessage(GetLastError())), false};
  const UniqueHandle handle(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info))
    return {Error("lstat " + path + ": " + SystemMessage(GetLastError())), false};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return {Error(path + " is a symbolic link"), true};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return {Error(path + " is not a directory"), true};

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_descriptor = nullptr;
  const DWORD code = GetSecurityInfo(raw, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &owner_descriptor);
  if (code != ERROR_SUCCESS) {
    return {Error("GetSecurityInfo " + path + ": " + SystemMessage(code)), false};
  }
  const UniqueLocal owner_holder(owner_descriptor);
  if (owner == nullptr || (!EqualSid(owner, identity.value.user_sid()) &&
                           !EqualSid(owner, identity.value.owner_sid()))) {
    return {Error(path + " is owned by another user"), true};
  }
  return {};
}

Result<std::string> CreateUniquePrivateDirectory(const std::string& prefix) {
  Result<Identity> identity = CurrentIdentity();
  if (!identity.ok()) return {"", identity.err};
  // Unlike the fixed names, never without the access list: this folder is the fallback for a
  // temporary folder that other users share, whose own list could admit them.
  const UniqueLocal descriptor = PrivateSecurity(identity.value.user_sid());
  if (!descriptor) return {"", Error("mkdir " + prefix + "*: no private access list")};
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    const std::string suffix = RandomSuffix();
    // RtlGenRandom sets no error code to report.
    if (suffix.empty()) return {"", Error("mkdir " + prefix + "*: RtlGenRandom failed")};
    const std::string path = prefix + suffix;
    // Fails on any entry at the name, a link or junction included: nothing is followed.
    if (CreateDirectoryW(Widen(path).c_str(), &security)) return {path, {}};
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      return {"", Error("mkdir " + path + ": " + SystemMessage(code))};
    }
  }
  return {"", Error("mkdir " + prefix + "*: every name drawn was taken")};
}

Result<std::string> CurrentUserTag() {
  Result<Identity> identity = CurrentIdentity();
  if (!identity.ok()) return {"", identity.err};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(identity.value.user_sid(), &text)) {
    return {"", CallError("ConvertSidToStringSidW", GetLastError())};
  }
  const UniqueLocal text_owner(text);
  return {Narrow(text), {}};
}

}  // namespace lxu::platform
