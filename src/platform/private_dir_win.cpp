#include <windows.h>
// windows.h first: the Windows headers below need it.
#include <aclapi.h>
#include <sddl.h>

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
