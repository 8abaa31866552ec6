#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/program_swap.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

// One argument quoted the way CommandLineToArgvW splits it again.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& arguments,
                         bool with_program) {
  std::wstring line;
  if (with_program) AppendQuoted(line, Widen(program));
  for (const std::string& argument : arguments) AppendQuoted(line, Widen(argument));
  return line;
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<BoundedRun> RunBounded(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds limit, std::size_t max_output) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0))
    return {{}, CallError("CreatePipe", GetLastError())};
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = null_out.get();
  std::wstring line = CommandLine(program, arguments, true);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
    return {{}, PathError("run", program, GetLastError())};
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child holds the write end now: its exit ends the output.
  write_end.reset();
  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) {
        // Exited: what is left in the pipe is read on the next turns until it reports the end.
        DWORD left = 0;
        if (!PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &left, nullptr) || left == 0)
          break;
      }
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    const std::size_t room = max_output - std::min(max_output, run.output.size());
    run.output.append(buffer, std::min<std::size_t>(room, got));
  }
  if (!run.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(0, left.count()))) !=
        WAIT_OBJECT_0)
      run.timed_out = true;
  }
  if (run.timed_out) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    return {std::move(run), {}};
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) run.status = static_cast<int>(code);
  return {std::move(run), {}};
}

Error MakeExecutable(const std::string&) { return {}; }

Error LinkAside(const std::string& program, const std::string& keep) {
  // A running program's file can be renamed but not replaced or deleted.
  if (!MoveFileExW(Widen(program).c_str(), Widen(keep).c_str(), MOVEFILE_REPLACE_EXISTING))
    return PathError("rename", program, GetLastError());
  return {};
}

Error MoveInto(const std::string& staged, const std::string& program) {
  if (!MoveFileExW(Widen(staged).c_str(), Widen(program).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return PathError("rename", staged, GetLastError());
  return {};
}

Error TakeOver(const std::string& program, const std::vector<std::string>& arguments) {
  std::fflush(stdout);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  std::wstring line = CommandLine(program, rest, true);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info))
    return PathError("start", program, GetLastError());
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // The new process carries on; nothing of this one may run any further.
  TerminateProcess(GetCurrentProcess(), 0);
  return {};
}

}  // namespace lxu::platform
