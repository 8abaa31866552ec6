// Tests of the launcher: the built program run from a temporary folder, and its path and shell
// helpers called directly.
#include "launcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launch_data.h"
#include "launch_log.h"
#include "unique_fd.h"

// Handed to posix_spawn in RunProgram, so the launcher under test gets the same environment as the
// test process.
extern char** environ;

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Owns one fresh directory and deletes it with its contents at the end of the scope. Copying is
// disabled because two owners would remove the same tree. The path stays empty when the directory
// could not be created, so callers that depend on it check for that first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `pattern` holds
    // the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is closed on return, which matters for scripts: Linux refuses to execute a file that
// is still open for writing.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A shell script that first records which signals it ignores (atomically, via a rename) in
// `started`, then sleeps and writes `finished`.
void WriteScript(const fs::path& script, const fs::path& started, double sleep_seconds = 0,
                 const fs::path& finished = {}) {
  // Both target paths go between single quotes in the script, so they may hold spaces but no
  // single quote. The script's own name is not part of the text and may be anything.
  std::string text = "#!/bin/sh\n";
  text += "grep SigIgn /proc/$$/status > '" + started.string() + ".part'\n";
  // WaitForFile tests only for existence. Without the rename it could see `started` after the
  // redirection created it but before grep filled it.
  text += "mv '" + started.string() + ".part' '" + started.string() + "'\n";
  if (!finished.empty()) {
    text += "sleep " + std::to_string(sleep_seconds) + "\n";
    text += "echo done > '" + finished.string() + "'\n";
  }
  WriteFile(script, text);
  fs::permissions(script, fs::perms::owner_all);
}

// Polls every 10 ms on the steady clock, so a change of the system time does not alter the limit.
// Existence is tested before the deadline, so a limit of zero still gets one look.
bool WaitForFile(const fs::path& path, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

struct RunResult {
  // It also stays -1 when a pipe or the start itself fails, or when a signal ends the program, so
  // a check for 0 or 1 catches those cases too.
  int exit_code = -1;  // -1 when the program did not end by itself in time
  std::string out;
  std::string err;
};

// Runs `program` in `cwd` with empty standard input, collects both output streams to their end
// and waits for it, all within `limit`; a program still running then is killed.
RunResult RunProgram(const fs::path& program, const fs::path& cwd,
                     milliseconds limit = milliseconds(10000)) {
  RunResult result;
  int out_ends[2], err_ends[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends. The copies that dup2
  // makes as descriptors 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(out_ends, O_CLOEXEC) != 0) return result;
  UniqueFd out_read(out_ends[0]), out_write(out_ends[1]);
  if (::pipe2(err_ends, O_CLOEXEC) != 0) return result;
  UniqueFd err_read(err_ends[0]), err_write(err_ends[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The directory change runs in the child before the exec, so a relative `program` would be
  // looked up from `cwd`, not from the test's own directory.
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
  const int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  // The parent must give up its write ends before reading. Otherwise the pipes would never report
  // their end, and each run would last until the limit and count as killed.
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // The loop ends when both streams have reached their end, not when the program exits. A
  // background process that had inherited either stream would hold it open, so this is also what
  // shows that the started program is detached from the launcher's output.
  while (out_read.valid() || err_read.valid()) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll ignores an entry with a negative descriptor, so a stream that has ended drops out while
    // the other is still read. Watching both together keeps the child from blocking on one full
    // pipe while the test waits on the other.
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    // After an interrupted poll `revents` is still 0 from the initializer, so neither stream is
    // read and the next round works out the remaining time again.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    UniqueFd* owners[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A closed pipe reports POLLHUP, which also makes `revents` nonzero. The read then returns 0
      // and the stream is released below.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // `killed` is needed beside WIFEXITED: the program may already have exited with 0 while a
  // descendant still held a stream. The kill then changes nothing and the status would look like
  // success.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Line ends are dropped and a final one adds no empty element: "a\nb\n" gives two lines, "\n"
// gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks the "YYYY/MM/DD HH:MM:SS " prefix (a local time within a minute of now) and gives the
// message after it.
std::string MessageOfLogLine(const std::string& line) {
  // "d" stands for a decimal digit; every other character must be there as written.
  constexpr std::string_view kPrefix = "dddd/dd/dd dd:dd:dd ";
  // The length is tested first, so the loop cannot index past the end of a line shorter than the
  // 20-character prefix.
  bool matches = line.size() >= kPrefix.size();
  for (std::size_t i = 0; matches && i < kPrefix.size(); ++i) {
    matches = kPrefix[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kPrefix[i];
  }
  if (!matches) {
    // Returning here keeps std::stoi below from throwing on text that is not a number.
    ADD_FAILURE() << "no date-and-time prefix: " << line;
    return {};
  }
  // Offsets follow the prefix: in "2031/05/07 08:09:10 x", number(5, 2) reads "05", which becomes
  // tm_mon 4 because months count from 0, and the year becomes 131.
  const auto number = [&line](std::size_t at, std::size_t length) {
    return std::stoi(line.substr(at, length));
  };
  std::tm local{};
  local.tm_year = number(0, 4) - 1900;
  local.tm_mon = number(5, 2) - 1;
  local.tm_mday = number(8, 2);
  local.tm_hour = number(11, 2);
  local.tm_min = number(14, 2);
  local.tm_sec = number(17, 2);
  // A negative value lets mktime decide whether daylight saving time applies. With 0, the age
  // could be an hour off in summer.
  local.tm_isdst = -1;
  const double age = std::difftime(std::time(nullptr), std::mktime(&local));
  EXPECT_GE(age, -2) << line;
  EXPECT_LE(age, 60) << line;
  return line.substr(kPrefix.size());
}

// An installation: the built launcher copied into <root>/app with its launcher.json, and a
// separate working directory <root>/cwd from which it is started.
struct LauncherFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fs::create_directories(app);
    fs::create_directories(cwd);
    // The launcher looks for its configuration and program beside its own executable, so a real
    // copy makes `app` that directory and keeps the tests away from the build folder.
    fs::copy_file(LAUNCHER_EXE, app / "launcher");
  }

  void WriteConfig(const nlohmann::json& config) {
    WriteFile(app / "launcher.json", config.dump());
  }

  // `cwd` differs from `app`, so a path wrongly taken from the working directory would not find
  // its file.
  RunResult Run() { return RunProgram(app / "launcher", cwd); }

  // Must stay declared before `app` and `cwd`: members are initialized in declaration order, and
  // both are built from temp.path().
  TempDir temp;
  fs::path app = temp.path() / "app";
  fs::path cwd = temp.path() / "cwd";
};

TEST_F(LauncherFixture, StartsTheProgramDetachedAndEndsAtOnce) {
  fs::create_directories(app / "bin");
  const fs::path started = temp.path() / "started";
  const fs::path finished = temp.path() / "finished";
  WriteScript(app / "bin" / "run.sh", started, 1.0, finished);
  WriteConfig({{"Name", "demo"}, {"Version", "1.2.3.4"}, {"Path", "bin/run.sh"}});

  const RunResult run = Run();

  // The launcher has ended, and its output streams were closed, while the program still sleeps.
  EXPECT_FALSE(fs::exists(finished));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The empty first line is the shell's empty output followed by the line end that StartSubProcess
  // prints; main then adds its own line.
  EXPECT_EQ(run.out, "\nlauncher end\n");
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(MessageOfLogLine(lines[0]), "Name: demo, Version: 1.2.3.4, Path: bin/run.sh");
  EXPECT_EQ(MessageOfLogLine(lines[1]), "exec_path: " + (app / "bin" / "run.sh").string());
  EXPECT_EQ(MessageOfLogLine(lines[2]), "Process started successfully.");

  // Waiting for `finished` implies that `started` is complete, since the script writes it earlier.
  // It also keeps the temporary folder in place until the script has made its last write.
  ASSERT_TRUE(WaitForFile(finished, milliseconds(10000)));
  // The program runs immune to hang-up: SIGHUP (bit 0) is in its ignored set.
  const std::string ignored = ReadWholeFile(started);
  ASSERT_THAT(ignored, StartsWith("SigIgn:"));
  // Skips the seven characters of "SigIgn:"; stoull passes over the whitespace and reads the mask
  // as hexadecimal. Signal n is bit n-1, so SIGHUP, signal 1, is the lowest bit.
  EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & 1u, 1u) << ignored;
}

TEST_F(LauncherFixture, OddCharactersInThePathNameOneFileAndRunNothingElse) {
  // If a shell expanded or split this name, the touch commands would leave files behind. It holds
  // no slash or backslash, since either would make it more than one path element.
  const std::string name =
      "run me; touch injected-1 $(touch injected-2) `touch injected-3` \"q\" 'q' $HOME & x|y.sh";
  const fs::path started = temp.path() / "started";
  WriteScript(app / name, started);
  WriteConfig({{"Path", name}});

  const RunResult run = Run();

  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "\nlauncher end\n");
  EXPECT_THAT(run.err, HasSubstr("exec_path: " + (app / name).string() + "\n"));
  EXPECT_TRUE(WaitForFile(started, milliseconds(10000)));
  // Looked at only after the script has reported its start, when the shell has already dealt with
  // the whole command line.
  EXPECT_TRUE(fs::is_empty(cwd));
  std::vector<std::string> app_files;
  for (const auto& entry : fs::directory_iterator(app)) {
    app_files.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(app_files, ::testing::UnorderedElementsAre("launcher", "launcher.json", name));
}

TEST_F(LauncherFixture, KeysMatchWithoutRegardToCase) {
  const fs::path started = temp.path() / "started";
  WriteScript(app / "run.sh", started);
  // Written as raw text to keep the spelling of the keys. "Extra" holds a number to show that the
  // type of an unknown key does not matter.
  WriteFile(app / "launcher.json",
            R"({"NAME": "demo", "version": "2.0.0.1", "PATH": "run.sh", "Extra": 5})");

  const RunResult run = Run();

  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(MessageOfLogLine(lines[0]), "Name: demo, Version: 2.0.0.1, Path: run.sh");
  EXPECT_TRUE(WaitForFile(started, milliseconds(10000)));
}

TEST_F(LauncherFixture, EmptyPathStillReportsSuccess) {
  // Without "Path" the name is empty and resolves to the launcher's directory, which cannot be
  // executed. That failure happens in the background with its output discarded, so the launcher
  // still reports success.
  WriteConfig({{"Name", "demo"}});

  const RunResult run = Run();

  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "\nlauncher end\n");
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(MessageOfLogLine(lines[0]), "Name: demo, Version: , Path: ");
  EXPECT_EQ(MessageOfLogLine(lines[1]), "exec_path: " + app.string());
  EXPECT_EQ(MessageOfLogLine(lines[2]), "Process started successfully.");
}

TEST_F(LauncherFixture, FatalPathsExitWithStatusOne) {
  struct Case {
    const char* config;  // nullptr: no launcher.json at all
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "Error during ReadFile(): open "},
      {R"({"Path": 5})", "Error during Unmarshal(): "},
      {R"({"Path": "run.sh",)", "Error during Unmarshal(): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(missing)");
    // The cases share one installation, so the previous file has to go. Removing a file that does
    // not exist, as in the first round, is not an error.
    fs::remove(app / "launcher.json");
    if (c.config != nullptr) WriteFile(app / "launcher.json", c.config);

    const RunResult run = Run();

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.out, IsEmpty());
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    const std::string message = MessageOfLogLine(lines[0]);
    EXPECT_THAT(message, StartsWith(c.message));
    EXPECT_GT(message.size(), std::strlen(c.message)) << "the error's text is missing";
  }
}

TEST(LogLineTest, EndsEveryLineOnceWithTheDateAndTimeFirst) {
  struct Case {
    const char* message;
    const char* want;  // the line after the date and time
  };
  const Case cases[] = {
      {"plain", "plain\n"}, {"ended\n", "ended\n"}, {"", "\n"}, {"two\n\n", "two\n\n"}};
  for (const Case& c : cases) {
    const std::string line = FormatLogLine(std::time(nullptr), c.message);
    ASSERT_FALSE(line.empty());
    // MessageOfLogLine expects a line without its end, so the last character is cut and a line end
    // put back: "two\n\n" is checked as "two\n" and compared with one "\n" added.
    EXPECT_EQ(MessageOfLogLine(line.substr(0, line.size() - 1)) + "\n", c.want) << c.message;
  }
}

TEST(GetAbsolutePathTest, JoinsBelowTheLauncherDirectory) {
  struct Case {
    const char* exe;
    const char* name;
    const char* want;
  };
  // Cleaning comes before the backslash replacement: "..\\x" is a single element while cleaning,
  // so its ".." survives in "/opt/app/../x". Surplus ".." elements stop at the root, as
  // "../../../../x" shows, but are kept when the result is relative.
  const Case cases[] = {
      {"/opt/app/launcher", "bin/run.sh", "/opt/app/bin/run.sh"},
      {"/opt/app/launcher", "/usr/bin/tool", "/opt/app/usr/bin/tool"},
      {"/opt/app/launcher", "../other/run.sh", "/opt/other/run.sh"},
      {"/opt/app/launcher", "bin\\run.sh", "/opt/app/bin/run.sh"},
      {"/opt/app/launcher", "..\\x", "/opt/app/../x"},
      {"/opt/app/launcher", "", "/opt/app"},
      {"/opt/app/launcher", "a//b/./c/", "/opt/app/a/b/c"},
      {"/opt/app/launcher", "../../../../x", "/x"},
      {"/launcher", "run.sh", "/run.sh"},
      {"", "bin/run.sh", "bin/run.sh"},  // own path unknown: relative to the working directory
      {"", "../x", "../x"},
      {"", "", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAbsolutePath(c.name, c.exe), c.want) << "exe " << c.exe << ", name " << c.name;
  }
}

TEST(GetAbsolutePathTest, UsesTheRunningExecutablesDirectory) {
  // The running executable here is the test program, so the expected directory is the one that
  // holds it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(GetAbsolutePath("launcher.json"), (self.parent_path() / "launcher.json").string());
}

TEST(DecodeLaunchDataTest, FillsFieldsByKeyWithoutRegardToCase) {
  struct Case {
    const char* json;
    LaunchData want;
  };
  // When two keys differ only in case, the later one wins. A "Name" inside a nested object is not
  // taken, and a top-level null leaves the fields empty.
  const Case cases[] = {
      {R"({"Name":"n","Version":"v","Path":"p"})", {"n", "v", "p"}},
      {R"({"name":"n","VERSION":"v","pAtH":"p"})", {"n", "v", "p"}},
      {R"({"Path":"p","Other":1,"list":[1],"nested":{"Name":2}})", {"", "", "p"}},
      {R"({"path":"first","PATH":"second"})", {"", "", "second"}},
      {R"({})", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    const Result<LaunchData> got = DecodeLaunchData(c.json);
    EXPECT_FALSE(got.err) << c.json << ": " << got.err.message();
    EXPECT_EQ(got.value.Name, c.want.Name) << c.json;
    EXPECT_EQ(got.value.Version, c.want.Version) << c.json;
    EXPECT_EQ(got.value.Path, c.want.Path) << c.json;
  }
}

TEST(DecodeLaunchDataTest, RejectsWrongTypesAndBrokenJson) {
  // A null is refused as the value of a known key, although a whole document of null is accepted
  // in the test above.
  const char* cases[] = {
      R"({"Path": 5})",     R"({"name": true})", R"({"VERSION": null})",
      R"({"Path": ["a"]})", R"({"Path": {}})",   R"([])",
      R"("text")",          R"({"Path": "a")",   "",
  };
  for (const char* json : cases) {
    const Result<LaunchData> got = DecodeLaunchData(json);
    EXPECT_TRUE(got.err) << json;
    EXPECT_THAT(got.err.message(), ::testing::Not(IsEmpty())) << json;
  }
}

TEST(ReadFileTest, ReadsWholeFileOrNamesTheFailure) {
  TempDir dir;
  // 200 KiB, so that a reader stopping after one buffer of ordinary size would return too little.
  const std::string big(200 * 1024, 'x');
  WriteFile(dir.path() / "f", big);
  const Result<std::string> got = ReadFile((dir.path() / "f").string());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, big);

  const std::string missing = (dir.path() / "missing").string();
  const Result<std::string> none = ReadFile(missing);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.message(), "open " + missing + ": No such file or directory");
}

TEST(ExecShellTest, HandsThePathAsOneArgumentAndCollectsBothStreams) {
  TempDir dir;
  // A stand-in shell that reports how it was called and what its standard input is. Run through
  // "#!", it sees the arguments after argv[0].
  const fs::path shell = dir.path() / "shell";
  // printf repeats its format for each argument, so the output shows the count and then every
  // argument closed by "|".
  WriteFile(shell,
            "#!/bin/sh\n"
            "printf '%s|' \"$#\" \"$@\"; echo\n"
            "echo to-stderr >&2\n"
            "readlink /proc/self/fd/0\n");
  fs::permissions(shell, fs::perms::owner_all);
  const std::string path = "/x/a b;$(c)'\"";

  const Result<std::string> got = execShellWith(shell.string(), path);

  ASSERT_FALSE(got.err) << got.err.message();
  // The four arguments are -c, the script, "bash" and the path. A real shell takes "bash" as $0
  // and the path as $1, and the quotes around $1 keep it one word. Standard error lands in the
  // same buffer.
  EXPECT_EQ(got.value,
            "4|-c|nohup \"$1\" >/dev/null 2>&1 &|bash|" + path + "|\nto-stderr\n/dev/null\n");
}

TEST(ExecShellTest, ShellThatCannotStartIsAnError) {
  const Result<std::string> got = execShellWith("/nonexistent/bash", "/bin/true");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "start /nonexistent/bash: No such file or directory");
}

TEST(ExecShellTest, ProgramFailuresAreNotSeen) {
  // The shell itself starts and puts nohup in the background with its output discarded, so a
  // missing program leaves neither an error nor text.
  const Result<std::string> got = execShellLinux("/nonexistent/program");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, "");
}

// Restores the working directory when the test ends.
class WorkingDirectory {
 public:
  // The old directory is saved before the change. The working directory belongs to the whole
  // process, so leaving it changed would affect later tests.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

TEST(ExecShellTest, RelativePathIsTakenFromTheWorkingDirectory) {
  // Names without a slash would otherwise be searched in PATH, and a leading "-" read as an
  // option of nohup.
  for (const std::string name : {"lx-run.sh", "-lx-run.sh"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path started = dir.path() / "started";
    WriteScript(dir.path() / name, started);
    {
      // The inner block restores the directory as soon as the call returns; the started program
      // has inherited it by then.
      WorkingDirectory in(dir.path());
      const Result<std::string> got = execShellLinux(name);
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value, "");
    }
    // Also keeps `dir` from being deleted before the background script has written its file.
    EXPECT_TRUE(WaitForFile(started, milliseconds(10000)));
  }
}

}  // namespace
}  // namespace launcher
