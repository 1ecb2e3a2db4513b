/*
 * Each report is built whole in memory and handed to one WriteAll call just before _exit. Both
 * Fatal overloads start from PanicLine, and Fatalf formats its text and ends in the shorter one.
 */
#include "base/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"

namespace orvenna::base {

namespace {

std::string PanicLine(std::string_view text) {
  std::string line = "panic: ";
  // One line, whatever the failure's text brought from outside.
  const std::optional<std::string> escaped = EscapeControls(text);
  line.append(escaped ? std::string_view(*escaped) : text);
  // The prefix keeps line from being empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Fatal(std::string_view text) {
  WriteAll(STDERR_FILENO, PanicLine(text));
  _exit(2);
}

void Fatal(std::string_view text, const std::vector<std::string>& details) {
  std::string out = PanicLine(text);
  // Read once, so that all details carry the same time.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  for (const std::string& detail : details) {
    const std::optional<std::string> escaped = EscapeControls(detail);
    out += FormatLogLine(escaped ? *escaped : detail, now);
  }
  WriteAll(STDERR_FILENO, out);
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
