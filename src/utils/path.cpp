#include "utils/path.h"

#include "utils/directory_wrapper.h"

namespace lxu {

std::string BuildLogPathUnder(const std::string& base, const std::string& product) {
  using directory_wrapper::Join;
  return Join(Join(Join(base, product), "logs"), "update.log");
}

std::string BuildLogPath(const std::string& product) {
  auto app_data = directory_wrapper::GetAppDataPath();
  const std::string base = app_data.ok() ? app_data.value : directory_wrapper::GetExecuteDir();
  return BuildLogPathUnder(base, product);
}

}  // namespace lxu
