/*
 * Ends the process with a "panic: " line on standard error, written straight to the descriptor in
 * as many pieces as it takes.
 */
#include "platform/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "platform/strings.h"

namespace orvenna::platform {

void Fatal(std::string_view text) {
  std::string line = "panic: ";
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Skips exit handlers and static destructors, which other running threads could disturb.
  _exit(2);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Fatal(text);
}

}  // namespace orvenna::platform
