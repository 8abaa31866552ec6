/*
 * Starts a child program with chosen standard streams, feeds its input, gathers its output in
 * out_text_ and err_text_ and ends it, once over Win32 and once over POSIX. The constructor does
 * the whole start: on failure it leaves a message in start_error_ and no process, so started() is
 * false. Each platform has its own Native, ReadChunk(), Write(), Wait() and signalling, while the
 * reading loops at the end are shared and act on ReadResult. A negative status_ means that no exit
 * code has been collected; the code that signals or kills checks it first.
 */
#include "support/child_process.h"

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare environ.
extern char** environ;
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace lxu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// kNothing says that the wait passed without data while the stream may still deliver; kEnded says
// that no more will come. ReadSome() turns only kEnded into false.
enum class ReadResult { kData, kNothing, kEnded };

// Milliseconds left until `deadline`, never negative.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0 and the loops below treat the time as
  // used up.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative count would mean no limit at all: poll() waits forever on it, and -1 as a DWORD is
  // INFINITE.
  return std::max(left, 0ms);
}

// The name part of a NAME=value entry.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=', 1)); }

}  // namespace

#ifdef _WIN32

namespace {

// Converts in two calls, the first for the size and the second for the text. The length is passed
// explicitly, so no terminator is counted or written.
std::wstring Widen(std::string_view text) {
  // MultiByteToWideChar() fails on a length of 0, so empty text is answered here.
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                      nullptr, nullptr);
  return narrow;
}

// Appends `arg` so that CommandLineToArgvW and the C runtimes split it back unchanged: quotes
// around it when it has blanks or quotes, backslashes doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument has to go on to the quoting below, where it becomes ""; unquoted it would
  // vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Twice the backslashes stand for themselves and one more escapes the quote: one backslash
      // before a quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      // Before any other character backslashes are literal, so C:\my dir only gains its outer
      // quotes.
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// The test's environment with `changes` applied, as CreateProcessW's UTF-16 block. Names compare
// without case, as Windows does.
std::wstring EnvironmentBlock(const std::vector<std::string>& changes) {
  std::vector<std::wstring> entries;
  for (const std::string& change : changes) entries.push_back(Widen(change));
  auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  // The search starts at index 1 because Windows keeps entries whose name itself begins with '=':
  // for =C:=C:\dir the name is =C: and not empty.
  auto name_of = [](std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); };
  wchar_t* strings = GetEnvironmentStringsW();
  // Each entry ends with a null character and an empty entry ends the block, hence the step of
  // length plus one.
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced = replaced || same_name(name_of(text), Widen(NameOf(change)));
    }
    // Inherited entries stay only when no change has their name: the change Path=x drops an
    // inherited PATH=y.
    if (!replaced) entries.emplace_back(text);
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  // Rebuilds the same layout: A=1 and B=2 become A=1, null, B=2, null, and one more null that ends
  // the block.
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Closes a handle that may be empty.
void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  // The reset makes a second call harmless, so CloseStdin() and the destructor can both close the
  // same handle.
  handle = nullptr;
}

// A pipe for the child's standard input whose writing end (ours) is overlapped, so that a write
// can give up after a time limit; anonymous pipes cannot do that.
bool InputPipe(HANDLE& ours, HANDLE& childs) {
  // The process id separates test programs running at the same time, the counter separates the
  // pipes within one of them.
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\lxu-test-child-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
  ours = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  if (ours == INVALID_HANDLE_VALUE) {
    ours = nullptr;
    return false;
  }
  // Opening the name also connects the pipe. This end is not overlapped, because the child reads
  // its standard input with ordinary blocking calls.
  childs = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (childs == INVALID_HANDLE_VALUE) {
    childs = nullptr;
    CloseIfOpen(ours);
    return false;
  }
  return true;
}

// Set in the environment of a copy of the test program that is to raise Ctrl-C in the console
// of the process with this id.
constexpr wchar_t kCtrlCVariable[] = L"LXU_TEST_CTRL_C_TO";

// That copy does its work before main() and ends; in every other start this is false.
[[maybe_unused]] const bool kCtrlCSender = [] {
  wchar_t value[32];
  // The result is 0 when the variable is not set and the needed size when the buffer is too small;
  // in both cases this is a normal start.
  const DWORD size = GetEnvironmentVariableW(kCtrlCVariable, value, 32);
  if (size == 0 || size >= 32) return false;
  const DWORD pid = static_cast<DWORD>(wcstoul(value, nullptr, 10));
  // A process can be attached to one console at a time, so its own has to go before
  // AttachConsole().
  FreeConsole();
  // Ignores the Ctrl-C itself, which reaches every process attached to that console.
  const bool sent = AttachConsole(pid) && SetConsoleCtrlHandler(nullptr, TRUE) &&
                    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  // Exits here so that the copy never reaches the tests in main(); Interrupt() reads this exit
  // code as its result.
  ExitProcess(sent ? 0 : 1);
}();

}  // namespace

// Owned by the ChildProcess and closed in its destructor. A null process means that nothing was
// started, a null stream that there is no pipe to it.
struct ChildProcess::Native {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;   // ours, overlapped
  HANDLE out = nullptr;  // ours
  HANDLE err = nullptr;  // ours
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : native_(std::make_unique<Native>()) {
  std::string path = program;
  // CreateProcessW() adds no extension to an application name given separately: bin/tool becomes
  // bin/tool.exe here and bin\tool.exe below.
  if (std::filesystem::path(path).extension().empty()) path += ".exe";
  std::wstring application = Widen(path);
  std::replace(application.begin(), application.end(), L'/', L'\\');
  std::wstring command_line;
  AppendQuoted(command_line, Widen(path));
  for (const std::string& arg : args) AppendQuoted(command_line, Widen(arg));

  // The child's ends are made inheritable only around CreateProcessW, under this lock, so that a
  // child started meanwhile on another thread does not get them. The child inherits every other
  // inheritable handle of the test, as a program that a host starts would.
  static std::mutex start_mu;
  HANDLE childs[3] = {nullptr, nullptr, nullptr};
  auto cleanup = [&] {
    for (HANDLE& handle : childs) CloseIfOpen(handle);
  };
  const ChildStream modes[3] = {options.in, options.out, options.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* ours[3] = {&native_->in, &native_->out, &native_->err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case ChildStream::kPipe:
        if (i == 0) {
          if (!InputPipe(*ours[0], childs[0])) start_error_ = "cannot make the input pipe";
        } else if (!CreatePipe(ours[i], &childs[i], nullptr, 0)) {
          start_error_ = "CreatePipe: error " + std::to_string(GetLastError());
        }
        break;
      // The reading end is closed before the child starts, so the child's writes to this stream
      // fail.
      case ChildStream::kBrokenPipe: {
        HANDLE reader = nullptr;
        if (i == 0) {
          start_error_ = "standard input cannot be a broken pipe";
        } else if (!CreatePipe(&reader, &childs[i], nullptr, 0)) {
          start_error_ = "CreatePipe: error " + std::to_string(GetLastError());
        }
        CloseIfOpen(reader);
        break;
      }
      case ChildStream::kNull:
        childs[i] =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (childs[i] == INVALID_HANDLE_VALUE) {
          childs[i] = nullptr;
          start_error_ = "cannot open NUL";
        }
        break;
      case ChildStream::kInherit: {
        // A copy of our own, so that its inheritance can be switched on without touching ours.
        const HANDLE own = GetStdHandle(std_ids[i]);
        // When the test itself has no such stream, the entry stays null and the child gets none
        // either.
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &childs[i], 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
          childs[i] = nullptr;
        }
        break;
      }
      case ChildStream::kNone:
        break;
    }
  }
  // Some streams may already be open at this point. The child's ends are closed here, ours by the
  // destructor.
  if (!start_error_.empty()) {
    cleanup();
    return;
  }

  // Without changes a null block is passed, which gives the child the test's environment as it is.
  const std::wstring environment =
      options.environment.empty() ? std::wstring() : EnvironmentBlock(options.environment);
  const std::wstring directory = Widen(options.working_directory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childs[0];
  startup.hStdOutput = childs[1];
  startup.hStdError = childs[2];
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(start_mu);
    for (HANDLE handle : childs) {
      if (handle != nullptr) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // A console of its own without a window, so that a Ctrl-C sent to it (Interrupt()) reaches
    // the child only.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    // Inheritance must be on for the three handles to reach the child. The command line is passed
    // as a writable buffer because CreateProcessW() may modify it.
    const BOOL created =
        CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment.empty() ? nullptr : const_cast<wchar_t*>(environment.c_str()),
                       directory.empty() ? nullptr : directory.c_str(), &startup, &info);
    if (!created) {
      start_error_ =
          "CreateProcessW " + Narrow(application) + ": error " + std::to_string(GetLastError());
    }
    // A writing end left open here would keep ReadChunk() from ever reporting kEnded. Closing
    // under the lock also removes the inheritable handles before another thread starts its child.
    cleanup();
  }
  if (!start_error_.empty()) return;
  CloseHandle(info.hThread);
  native_->process = info.hProcess;
  native_->pid = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (native_->process != nullptr) {
    if (status_ < 0) {
      // 137 is the status the POSIX Wait() computes for a killed child, 128 + 9. Termination is
      // asynchronous, hence the bounded wait after it.
      TerminateProcess(native_->process, 137);
      WaitForSingleObject(native_->process, 10000);
    }
    CloseIfOpen(native_->process);
  }
  CloseIfOpen(native_->in);
  CloseIfOpen(native_->out);
  CloseIfOpen(native_->err);
}

bool ChildProcess::started() const { return native_->process != nullptr; }

long long ChildProcess::pid() const { return started() ? native_->pid : -1; }

namespace {

// Looks into the pipe every 5 ms, since a plain ReadFile() on an anonymous pipe would block
// without a limit. The deadline is tested after the look, so a wait of 0 still checks once.
ReadResult ReadChunk(HANDLE pipe, std::string& text, std::chrono::milliseconds wait) {
  if (pipe == nullptr) return ReadResult::kEnded;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    DWORD available = 0;
    // Fails once the child's end is closed and everything has been read.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return ReadResult::kEnded;
    if (available > 0) {
      char buffer[4096];
      DWORD n = 0;
      // Asks for no more than the pipe is known to hold, so this read does not block.
      if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) {
        return ReadResult::kEnded;
      }
      text.append(buffer, n);
      return ReadResult::kData;
    }
    if (Clock::now() >= deadline) return ReadResult::kNothing;
    Sleep(5);
  }
}

}  // namespace

// True only when all of the data was written within the limit. After a false the child may have
// received the first part.
bool ChildProcess::Write(std::string_view data, std::chrono::milliseconds limit) {
  if (native_->in == nullptr) return false;
  const auto deadline = Clock::now() + limit;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  bool ok = true;
  while (ok && !data.empty()) {
    ResetEvent(overlapped.hEvent);
    // Large data goes out in pieces: 100000 bytes are written as 65536 and then 34464.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 65536));
    // ERROR_IO_PENDING is no failure: the write goes on in the background and signals the event
    // when it is done.
    if (!WriteFile(native_->in, data.data(), chunk, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      ok = false;
      break;
    }
    DWORD written = 0;
    if (WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(Left(deadline).count())) !=
        WAIT_OBJECT_0) {
      // The system uses `overlapped` and the data until the write has really ended, so after
      // cancelling, the TRUE below waits for that before either goes away.
      CancelIoEx(native_->in, &overlapped);
      GetOverlappedResult(native_->in, &overlapped, &written, TRUE);
      ok = false;
    } else if (!GetOverlappedResult(native_->in, &overlapped, &written, FALSE)) {
      ok = false;
    }
    data.remove_prefix(std::min<std::size_t>(written, data.size()));
  }
  CloseHandle(overlapped.hEvent);
  return ok && data.empty();
}

// The child sees the end of its input once it has read what was written. A later Write() returns
// false.
void ChildProcess::CloseStdin() { CloseIfOpen(native_->in); }

// Returns -1 when the limit passes first, and may then be called again. A collected exit code is
// kept in status_ and returned at once from then on.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0 || native_->process == nullptr) return status_;
  if (WaitForSingleObject(native_->process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(native_->process, &code)) status_ = static_cast<int>(code);
  return status_;
}

bool ChildProcess::Interrupt() {
  if (native_->process == nullptr || status_ >= 0) return false;
  // Only a process attached to the child's console can raise Ctrl-C there, and attaching would
  // take the test away from its own console: a copy of the test program does it (see
  // kCtrlCSender) and ends.
  wchar_t self[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A result equal to the buffer size means that the path was cut off.
  if (size == 0 || size == MAX_PATH) return false;
  std::wstring command_line;
  AppendQuoted(command_line, self);
  const std::wstring environment =
      EnvironmentBlock({Narrow(kCtrlCVariable) + "=" + std::to_string(native_->pid)});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The copy is started without a console and inherits no handles, so it cannot hold the child's
  // pipes open.
  if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                      const_cast<wchar_t*>(environment.c_str()), nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  DWORD code = 1;
  // A copy that hangs is ended after 10 seconds and counts as a failed interrupt.
  if (WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(info.hProcess, &code)) {
    TerminateProcess(info.hProcess, 1);
    code = 1;
  }
  CloseHandle(info.hProcess);
  return code == 0;
}

bool ChildProcess::Terminate() { return Interrupt(); }

bool ChildProcess::Signal(int signal) {
  // Both requests become a Ctrl-C that the child can handle; any other number ends it outright.
  // The result then tells that a child was started, not that it was still running.
  if (signal == SIGINT || signal == SIGTERM) return Interrupt();
  Kill();
  return native_->process != nullptr;
}

void ChildProcess::Kill() {
  if (native_->process != nullptr && status_ < 0) TerminateProcess(native_->process, 137);
}

#else  // POSIX

// -1 marks what is absent. The pid is stored only after the exec has succeeded, so a positive one
// means that the program itself was started.
struct ChildProcess::Native {
  pid_t pid = -1;
  int in = -1;   // ours
  int out = -1;  // ours
  int err = -1;  // ours
};

namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ReadResult ReadChunk(int fd, std::string& text, std::chrono::milliseconds wait) {
  if (fd < 0) return ReadResult::kEnded;
  pollfd waiting{fd, POLLIN, 0};
  // A poll() interrupted by a signal also lands here as kNothing; the reading loops simply try
  // again.
  if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return ReadResult::kNothing;
  char buffer[4096];
  // poll() also wakes up when the other end is closed; read() then returns 0, which is the end of
  // the stream.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n == 0) return ReadResult::kEnded;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? ReadResult::kNothing : ReadResult::kEnded;
  text.append(buffer, static_cast<std::size_t>(n));
  return ReadResult::kData;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : native_(std::make_unique<Native>()) {
  // Everything the child needs is prepared before fork(): after it only async-signal-safe calls
  // are allowed, other threads of the test may hold locks.
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of arg_texts, which must not change from here until
  // execve().
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = options.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& added : options.environment) {
      // Names are compared exactly here, so Path and PATH are two variables, unlike on Windows.
      replaced = replaced || NameOf(added) == NameOf(text);
    }
    if (!replaced) env_texts.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // The child's descriptor for each standard stream: -1 none, kKeep the test's own.
  constexpr int kKeep = -2;
  int childs[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : childs) {
      if (fd != kKeep) CloseIfOpen(fd);
    }
  };
  const ChildStream modes[3] = {options.in, options.out, options.err};
  int* ours[3] = {&native_->in, &native_->out, &native_->err};
  for (int i = 0; i < 3; ++i) {
    int ends[2];
    switch (modes[i]) {
      case ChildStream::kPipe:
        // Close-on-exec, so that children started meanwhile do not hold them open.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          start_error_ = std::string("pipe: ") + std::strerror(errno);
        } else {
          // ends[0] reads and ends[1] writes, so the child takes the first for its input and the
          // second for its outputs. Only our end becomes non-blocking, which lets Write() keep its
          // time limit; the child's stays blocking.
          childs[i] = i == 0 ? ends[0] : ends[1];
          *ours[i] = i == 0 ? ends[1] : ends[0];
          ::fcntl(*ours[i], F_SETFL, ::fcntl(*ours[i], F_GETFL) | O_NONBLOCK);
        }
        break;
      case ChildStream::kBrokenPipe:
        if (i == 0) {
          start_error_ = "standard input cannot be a broken pipe";
        } else if (::pipe2(ends, O_CLOEXEC) != 0) {
          start_error_ = std::string("pipe: ") + std::strerror(errno);
        } else {
          ::close(ends[0]);
          childs[i] = ends[1];
        }
        break;
      case ChildStream::kNull:
        childs[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (childs[i] < 0) start_error_ = std::string("/dev/null: ") + std::strerror(errno);
        break;
      case ChildStream::kInherit:
        childs[i] = kKeep;
        break;
      case ChildStream::kNone:
        break;
    }
  }
  // Carries the child's errno when it cannot start the program; closed by a successful exec.
  int report[2] = {-1, -1};
  if (start_error_.empty() && ::pipe2(report, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
  }
  if (!start_error_.empty()) {
    cleanup();
    return;
  }

  const char* directory =
      options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  const pid_t pid = ::fork();
  // The child never leaves this branch: it becomes the program or ends in fail().
  if (pid == 0) {
    // Sends errno to the waiting parent. _exit() skips the exit handlers and the stdio buffers
    // copied from the test, which would otherwise run or be written twice.
    auto fail = [&] {
      const int code = errno;
      [[maybe_unused]] const ssize_t n = ::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    if (options.umask) ::umask(static_cast<mode_t>(*options.umask));
    // execve() comes after this, so a relative program path is looked up from the new directory.
    if (directory != nullptr && ::chdir(directory) != 0) fail();
    // Out of 0-2 first, so that placing one stream cannot overwrite another's descriptor.
    for (int& fd : childs) {
      // With the test's input closed, the pipe for the child's output could itself be descriptor
      // 0, and placing the input would destroy it. Moving also matters when the number already
      // fits: dup2() onto itself does nothing and would leave close-on-exec set.
      if (fd >= 0 && fd <= 2 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) fail();
    }
    // The copies made by dup2() have no close-on-exec flag, so 0-2 survive the exec while the
    // originals are closed by it.
    for (int i = 0; i < 3; ++i) {
      if (childs[i] == kKeep) continue;
      if (childs[i] < 0) {
        ::close(i);
      } else if (::dup2(childs[i], i) < 0) {
        fail();
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve() failed, since a successful one does not return.
    fail();
  }
  // The parent has to give up the child's ends and the writing end of `report`; otherwise neither
  // the output nor the read below would come to an end.
  cleanup();
  ::close(report[1]);
  if (pid < 0) {
    start_error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return;
  }
  int code = 0;
  ssize_t n;
  // Blocks until the child has either started the program, which closes the pipe and gives 0
  // bytes, or sent its errno.
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    // The child has failed and is exiting; it is reaped here because the destructor, seeing no
    // pid, would not do it.
    start_error_ = program + ": " + std::strerror(code);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  native_->pid = pid;
}

ChildProcess::~ChildProcess() {
  // A child already collected by Wait() must not be signalled, as its pid may belong to another
  // process by now. Waiting after the kill leaves no zombie behind.
  if (native_->pid > 0 && status_ < 0) {
    ::kill(native_->pid, SIGKILL);
    ::waitpid(native_->pid, nullptr, 0);
  }
  CloseIfOpen(native_->in);
  CloseIfOpen(native_->out);
  CloseIfOpen(native_->err);
}

bool ChildProcess::started() const { return native_->pid > 0; }

long long ChildProcess::pid() const { return native_->pid > 0 ? native_->pid : -1; }

bool ChildProcess::Write(std::string_view data, std::chrono::milliseconds limit) {
  if (native_->in < 0) return false;
  const auto deadline = Clock::now() + limit;
  // A child that has closed its end would raise SIGPIPE in the test: block it on this thread
  // while writing and take away the one the write raised.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before this call belongs to the test and must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    const auto left = Left(deadline);
    pollfd waiting{native_->in, POLLOUT, 0};
    // Waits in slices of at most 20 ms, and tries again until the deadline.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, 20ms).count()));
    if (ready > 0) {
      const ssize_t n = ::write(native_->in, data.data(), data.size());
      if (n > 0) {
        // A non-blocking write may take only part of the data; the rest goes out in the next
        // rounds.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        broken = errno == EPIPE;
        ok = false;
        break;
      }
    }
    // `left` was taken before the poll, so a limit of 0 still allows one attempt.
    if (left == 0ms) {
      ok = false;
      break;
    }
  }
  // The signal has to be taken away before the old mask returns, or it would be delivered at that
  // moment. The zero timeout keeps this from blocking.
  if (broken && !was_pending) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

void ChildProcess::CloseStdin() { CloseIfOpen(native_->in); }

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0 || native_->pid <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int raw = 0;
    if (::waitpid(native_->pid, &raw, WNOHANG) == native_->pid) {
      // An exit with 3 gives 3; a child ended by SIGKILL, signal 9, gives 128 + 9 = 137. Both are
      // at least 0, which marks the child as collected.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Tested after waitpid(), so a limit of 0 asks once whether the child has ended.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::min(Left(deadline), 5ms));
  }
}

bool ChildProcess::Interrupt() { return Signal(SIGINT); }
bool ChildProcess::Terminate() { return Signal(SIGTERM); }

bool ChildProcess::Signal(int signal) {
  // After the child has been reaped its pid can be reused, so nothing is sent once status_ is set.
  return native_->pid > 0 && status_ < 0 && ::kill(native_->pid, signal) == 0;
}

void ChildProcess::Kill() { Signal(SIGKILL); }

#endif

const std::string& ChildProcess::text(ChildOutput stream) const {
  return stream == ChildOutput::kStdout ? out_text_ : err_text_;
}

// Appends at most one chunk to the collected text. True does not mean that data came, only that
// the stream has not ended.
bool ChildProcess::ReadSome(ChildOutput stream, std::chrono::milliseconds limit) {
  std::string& text = stream == ChildOutput::kStdout ? out_text_ : err_text_;
  const auto pipe = stream == ChildOutput::kStdout ? native_->out : native_->err;
  return ReadChunk(pipe, text, limit) != ReadResult::kEnded;
}

// `done` gets all the text collected from this stream so far, not just the new part, so a match
// from an earlier read succeeds at once.
bool ChildProcess::ReadUntil(ChildOutput stream,
                             const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit) {
  const std::string& text = this->text(stream);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done(text)) return true;
    const auto left = Left(deadline);
    if (left == 0ms) return false;
    // At the end of the stream nothing more can arrive, so one last check of the text decides.
    if (!ReadSome(stream, std::min(left, 50ms))) return done(text);
  }
}

// True once the stream has ended. That needs every holder of the writing end to close it, which
// can be later than the child's exit if it passed the stream on to a process of its own.
bool ChildProcess::ReadToEnd(ChildOutput stream, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = Left(deadline);
    if (!ReadSome(stream, std::min(left, 50ms))) return true;
    // Tested after the read, so even a limit of 0 makes one attempt and can notice a stream that
    // has already ended.
    if (left == 0ms) return false;
  }
}

}  // namespace lxu::testing
