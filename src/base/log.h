// The service log. Every message becomes one line on standard error,
// "YYYY-MM-DD HH:MM:SS.ffffff I | message", or, when systemd started the
// process (parent is process 1 and the journal socket accepts a connection at
// start-up), one entry in the system journal with priority 6.
// Any thread may log; each line is written with a single call, so lines of
// different threads never mix, and control characters in a message are
// escaped (base::EscapeControls), so that a message is always one line.
#ifndef ORVENNA_BASE_LOG_H_
#define ORVENNA_BASE_LOG_H_

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orvenna::base {

void Log(std::string_view message);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The standard-error form of `message` logged at `now` (local time).
std::string FormatLogLine(std::string_view message, const timespec& now);

// Tests: `sink` receives each message instead of the log's own output; an
// empty function restores it.
using LogSink = std::function<void(std::string_view message)>;
void SetLogSinkForTesting(LogSink sink);

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_LOG_H_
