// Small text helpers shared by the platform layers. Pure functions; any
// thread may call them.
#ifndef ORVENNA_PLATFORM_STRINGS_H_
#define ORVENNA_PLATFORM_STRINGS_H_

#include <cstdarg>
#include <string>

namespace orvenna::platform {

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* format, va_list args);

}  // namespace orvenna::platform

#endif  // ORVENNA_PLATFORM_STRINGS_H_
