// Starting the program that launcher.json names: its path below the launcher's own directory,
// and the detached start through /bin/bash with nohup, output discarded, in the background.
#pragma once

#include <string>
#include <string_view>

#include "launch_error.h"

namespace launcher {

// The launcher's directory joined with `name` and cleaned lexically ("//" and "." go, ".."
// removes the element before it); then every backslash becomes "/", so elements written with
// backslashes are not cleaned. A leading "/" in `name` does not make it absolute. When the
// executable's own path cannot be found, the error is logged and the result is relative to the
// working directory.
std::string GetAbsolutePath(std::string_view name);

// The same with the executable's path given; an empty `exe_path` stands for the working
// directory.
std::string GetAbsolutePath(std::string_view name, std::string_view exe_path);

// Makes `path` absolute, logs it, starts it with execShellLinux and prints the shell's output and
// a line end on standard output. A failure to start the shell is fatal (status 1).
void StartSubProcess(std::string_view path);

// Starts `path` detached through /bin/bash and gives the shell's own standard output and
// standard error, collected in one buffer after the shell has ended. The path reaches the shell
// as a separate argument and is used as exactly one word. The error is set only when the shell
// cannot be started; what the program does later is not seen.
Result<std::string> execShellLinux(const std::string& path);

// execShellLinux with another shell in place of /bin/bash. It is called as
// `<shell> -c <script> bash <path>`.
Result<std::string> execShellWith(const std::string& shell, const std::string& path);

}  // namespace launcher
