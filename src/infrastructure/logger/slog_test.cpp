/*
 * Checks that log records reach both the console and the file, and that trouble with the console
 * does not stop the file. Most tests replace the console with a function that collects text; one
 * breaks the real standard output instead. The others cover the installing and restoring of the
 * process default and writing from several threads at once. Loggers are often confined to an inner
 * block so that they are destroyed before the results are read.
 */
#include "infrastructure/logger/slog.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace lxu {
namespace {

using namespace std::chrono;
using testing::ReadFile;
using testing::TempDir;

const system_clock::time_point kNow = sys_days(2024y / March / 5) + 6h + 7min + 9s + 120ms;

// An in-memory console. With `fail` set it returns an error and keeps nothing.
struct Console {
  std::string text;
  bool fail = false;
  Error Write(std::string_view data) {
    if (fail) return Error("write /dev/stdout: bad file descriptor");
    text.append(data);
    return {};
  }
};

SlogOptions FixedOptions(Console& console) {
  SlogOptions options;
  // Captured by reference, so the Console must outlive the logger; the tests declare it first.
  options.console = [&console](std::string_view data) { return console.Write(data); };
  options.now = [] { return kNow; };
  // Ignores the time it is given, so 06:07:09 UTC is shown as 14:07:09+08:00 in whatever zone the
  // test runs.
  options.utc_offset = [](sys_seconds) { return seconds(8h); };
  return options;
}

TEST(SlogTest, WritesEveryRecordToConsoleAndFile) {
  TempDir dir;
  Console console;
  const std::string path = dir / "p/logs/update.log";
  {
    slogWrapper log(path, FixedOptions(console));
    // Both debug calls leave no trace in `want`, because Write drops levels below kInfo.
    log.Debug("not written");
    log.Debugf("not written %d", 1);
    log.Info("update start");
    log.Warnf("download %s fail: %v", "a.zip", Error("timeout"));
    log.Errorf("new ipc client error: %v", Error());
  }
  const std::string want =
      "{\"time\":\"2024-03-05T14:07:09.12+08:00\",\"level\":\"INFO\",\"msg\":\"update start\"}\n"
      "{\"time\":\"2024-03-05T14:07:09.12+08:00\",\"level\":\"WARN\",\"msg\":\"download a.zip "
      "fail: "
      "timeout\"}\n"
      "{\"time\":\"2024-03-05T14:07:09.12+08:00\",\"level\":\"ERROR\",\"msg\":\"new ipc client "
      "error: "
      "<nil>\"}\n";
  EXPECT_EQ(console.text, want);
  EXPECT_EQ(ReadFile(path), want);
}

TEST(SlogTest, FileStillWrittenWhenConsoleFails) {
  TempDir dir;
  Console console;
  console.fail = true;
  const std::string path = dir / "update.log";
  slogWrapper log(path, FixedOptions(console));
  log.Info("update start");
  EXPECT_EQ(
      ReadFile(path),
      "{\"time\":\"2024-03-05T14:07:09.12+08:00\",\"level\":\"INFO\",\"msg\":\"update start\"}\n");
}

#ifdef _WIN32
// The C runtime's descriptor calls; replacing descriptor 1 replaces the process's standard output
// handle too.
int MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
int Dup(int fd) { return _dup(fd); }
int Dup2(int from, int to) { return _dup2(from, to); }
int Close(int fd) { return _close(fd); }
constexpr int kStdout = 1;
#else
// Same signatures as the Windows set, so the test below needs no further switches for these calls.
int MakePipe(int fds[2]) { return pipe(fds); }
int Dup(int fd) { return dup(fd); }
int Dup2(int from, int to) { return dup2(from, to); }
int Close(int fd) { return close(fd); }
constexpr int kStdout = STDOUT_FILENO;
#endif

// The default console is the real standard output: a pipe whose reader is gone must not keep the
// record from the file (nor end the process).
TEST(SlogTest, FileStillWrittenWhenStandardOutputIsABrokenPipe) {
  TempDir dir;
  const std::string path = dir / "update.log";
#ifndef _WIN32
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process; when
  // it is ignored, the write fails with an error instead.
  auto previous_pipe_action = std::signal(SIGPIPE, SIG_IGN);
#endif
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  // With the read end closed before anything is written, the pipe is broken from the start.
  Close(fds[0]);
  // Sends buffered test output to the real standard output first; otherwise it would later go into
  // the broken pipe.
  std::fflush(stdout);
  const int saved_stdout = Dup(kStdout);
  ASSERT_GE(saved_stdout, 0);
  Dup2(fds[1], kStdout);
  // Descriptor 1 now holds the write end, so this copy is not needed.
  Close(fds[1]);
  {
    // Default options use the real clock and zone, so only the message and level are compared
    // below.
    slogWrapper log(path);
    log.Info("written while stdout is broken");
  }
  // Restored before the checks, so that their failure messages can be seen.
  Dup2(saved_stdout, kStdout);
  Close(saved_stdout);
#ifndef _WIN32
  std::signal(SIGPIPE, previous_pipe_action);
#endif
  const auto record = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(record["msg"], "written while stdout is broken");
  EXPECT_EQ(record["level"], "INFO");
}

TEST(SlogTest, NewSlogInstallsProcessDefaultUntilDestroyed) {
  TempDir dir;
  Console console;
  // Kept to show that destroying the new logger brings this one back.
  logger* before = &Log();
  {
    auto log = NewSlog(dir / "update.log", FixedOptions(console));
    EXPECT_EQ(&Log(), log.get());
    Log().Info("through the default");
    EXPECT_FALSE(std::filesystem::exists(dir / "never.log"));
  }
  EXPECT_EQ(&Log(), before);
  EXPECT_NE(console.text.find("through the default"), std::string::npos);
}

TEST(SlogTest, RecordsFromManyTasksStayWholeLines) {
  TempDir dir;
  const std::string path = dir / "update.log";
  std::string console_text;
  SlogOptions options;
  options.console = [&](std::string_view data) {
    console_text.append(data);  // serialised by the logger's lock
    return Error();
  };
  {
    slogWrapper log(path, options);
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&log, t] {
        // The quotes and the line feed must be escaped: a raw line feed would split the record and
        // upset the count of lines.
        for (int i = 0; i < 200; ++i) log.Infof("task %d record %d \"quoted\"\n", t, i);
      });
    }
    // Joined inside the block, because the threads use `log` by reference.
    for (auto& task : tasks) task.join();
  }
  for (const std::string& text : {ReadFile(path), console_text}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      // ordered_json keeps the keys as written; plain json would sort them and hide a wrong order.
      const auto record = nlohmann::ordered_json::parse(line);
      ASSERT_EQ(record.size(), 3u);
      auto it = record.begin();
      EXPECT_EQ(it.key(), "time");
      EXPECT_EQ((++it).key(), "level");
      EXPECT_EQ((++it).key(), "msg");
      ++count;
    }
    // 8 threads with 200 records each.
    EXPECT_EQ(count, 1600);
  }
}

}  // namespace
}  // namespace lxu
