// The Date header's text (RFC 9110 IMF-fixdate, always GMT).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace todo::web {

// "Sun, 06 Nov 1994 08:49:37 GMT" for `t`.
std::string formatHttpDate(std::time_t t);

// The text for the current second; formatted at most once per second per
// thread, so it is cheap on every answer. Valid until the next call on the
// same thread.
std::string_view currentHttpDate();

}  // namespace todo::web
