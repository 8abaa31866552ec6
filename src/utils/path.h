// Where the log file lives: <app-data>/<product>/logs/update.log, or below the executable's folder
// when the user's data folder cannot be found.
#pragma once

#include <string>

namespace lxu {

// The log file below `base`: base/product/logs/update.log, an empty product dropped
// (base/logs/update.log), the result cleaned with the platform's rules.
std::string BuildLogPathUnder(const std::string& base, const std::string& product);

// BuildLogPathUnder(GetAppDataPath(), product), with GetExecuteDir() as the base when the
// application-data folder cannot be determined.
std::string BuildLogPath(const std::string& product);

}  // namespace lxu
