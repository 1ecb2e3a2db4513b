#include "base/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/strings.h"

namespace orvenna::base {

void Fatal(std::string_view text) {
  std::string line = "panic: ";
  // One line, whatever the failure's text brought from outside.
  const std::optional<std::string> escaped = EscapeControls(text);
  line.append(escaped ? std::string_view(*escaped) : text);
  if (line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
  _exit(2);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Fatal(text);
}

}  // namespace orvenna::base
