// The fatal stop: the one non-local exit of the service. It writes
// "panic: " and the text to standard error and ends the process at once with
// exit status 2; no clean-up runs and no other thread finishes its work.
#ifndef ORVENNA_BASE_FATAL_H_
#define ORVENNA_BASE_FATAL_H_

#include <string>
#include <string_view>
#include <vector>

namespace orvenna::base {

[[noreturn]] void Fatal(std::string_view text);
// As Fatal, with lines after the "panic: " line that say more of the
// failure, each in the service log's form on standard error.
[[noreturn]] void Fatal(std::string_view text, const std::vector<std::string>& details);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_FATAL_H_
