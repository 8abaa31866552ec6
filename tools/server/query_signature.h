// Checking the update query's signature on the server side: the query text is split and
// percent-decoded, then signed again with the shared key exactly as the updater signs it; and
// its timestamp is checked against the server's clock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace lxu::server {

// "%41" -> "A". A "%" not followed by two hexadecimal digits stays as it is; "+" stays "+" (the
// updater sends its values unencoded, so a "+" is a plus sign).
std::string PercentDecode(std::string_view text);

// The parameters of a raw query text ("a=1&b=2", without the "?"), names and values
// percent-decoded. A parameter without "=" has an empty value; empty pieces are skipped; of a name
// given twice the first value counts.
std::map<std::string, std::string> ParseQuery(std::string_view raw_query);

// True when "sign" is present and equals CalcSign over every other parameter with `key`. The
// comparison takes the same time wherever the texts differ.
bool SignatureMatches(const std::map<std::string, std::string>& parameters, std::string_view key);

// True when the query's "timestamp" (milliseconds since the epoch, decimal digits only) lies
// within `window` of `now`, earlier or later. Missing, empty or malformed: false. Every client
// holds the signing key, so the signature proves nothing about who asks; this only makes a
// recorded query useless after a while.
bool TimestampWithinWindow(const std::map<std::string, std::string>& parameters,
                           std::chrono::system_clock::time_point now, std::chrono::seconds window);

}  // namespace lxu::server
