/*
 * Formats a manifest's product, version and number of file entries as one line.
 */
#include "model/update_info.h"

#include "base/sprintf.h"

namespace lxu {

std::string UpdateInfo::String() const {
  return Sprintf("update info, product:%s, version:%s, file count:%d", ProductName, Version,
                 Files.size());
}

}  // namespace lxu
