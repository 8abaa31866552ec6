// launcher: reads launcher.json beside its own executable and starts the program that it names,
// detached, then ends at once. Arguments are ignored.
#include <cstdio>

#include "launch_data.h"
#include "launch_log.h"
#include "launcher.h"

int main() {
  using namespace launcher;
  Result<std::string> file = ReadFile(GetAbsolutePath("launcher.json"));
  if (file.err) LogFatal("Error during ReadFile(): " + file.err.message());
  Result<LaunchData> data = DecodeLaunchData(file.value);
  if (data.err) LogFatal("Error during Unmarshal(): " + data.err.message());
  const LaunchData& launch = data.value;
  LogLine("Name: " + launch.Name + ", Version: " + launch.Version + ", Path: " + launch.Path +
          "\n");
  StartSubProcess(launch.Path);
  std::fputs("launcher end\n", stdout);
  LogLine("Process started successfully.");
  return 0;
}
