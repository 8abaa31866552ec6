/*
 * Fills placeholders with texts already converted by the header's templates, so the letter after %
 * does not affect the result, and surplus arguments are ignored.
 */
#include "base/sprintf.h"

namespace lxu::detail {

std::string SprintfImpl(std::string_view format, const std::string* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A % that ends the format has no verb and is copied.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < count) {
      out += args[next++];
    } else {
      // Same marker as the system's formatter for a missing operand.
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace lxu::detail
