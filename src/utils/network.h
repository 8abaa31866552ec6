// The update query's wire helpers: the request signature shared with the update server, and the
// percent-encoding of query names and values.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace lxu {

// The lowercase hexadecimal MD5 of the parameters' values concatenated in ascending byte order of
// their names (no separators, no names), followed by `key`.
std::string CalcSign(std::string_view key, const std::map<std::string, std::string>& parameters);

// `text` with every byte other than the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~)
// written as %XX (uppercase hexadecimal).
std::string PercentEncode(std::string_view text);

}  // namespace lxu
