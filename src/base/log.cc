#include "base/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "base/io.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace orvenna::base {
namespace {

// The journal is chosen once, before main: a service started by systemd
// keeps it for its whole life.
bool JournalAcceptsConnection() {
  if (getppid() != 1) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, "/run/systemd/journal/socket", sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

const bool use_journal = JournalAcceptsConnection();

Mutex sink_mu;
LogSink* sink GUARDED_BY(sink_mu) = nullptr;

// False when the journal did not take the entry.
bool SendToJournal(std::string_view message) {
  std::string msg = "MESSAGE=" + std::string(message);
  std::string ident = std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
  std::string priority = "PRIORITY=6";
  std::string package = "PACKAGE=";
  iovec iov[] = {{msg.data(), msg.size()},
                 {priority.data(), priority.size()},
                 {package.data(), package.size()},
                 {ident.data(), ident.size()}};
  return sd_journal_sendv(iov, 4) >= 0;
}

}  // namespace

std::string FormatLogLine(std::string_view message, const timespec& now) {
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[64];
  int n = std::snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d.%06ld I | ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, now.tv_nsec / 1000);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view raw) {
  // A value from outside must not end the line and forge the next one.
  const std::optional<std::string> escaped = EscapeControls(raw);
  const std::string_view message = escaped ? std::string_view(*escaped) : raw;
  {
    MutexLock lock(&sink_mu);
    if (sink != nullptr) {
      (*sink)(message);
      return;
    }
  }
  // A line the journal does not take (it went away, or the parent is
  // process 1 without one, as in many containers) goes to standard error
  // rather than nowhere.
  if (use_journal && SendToJournal(message)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  WriteAll(STDERR_FILENO, FormatLogLine(message, now));
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Log(message);
}

void SetLogSinkForTesting(LogSink new_sink) {
  MutexLock lock(&sink_mu);
  delete sink;
  sink = new_sink ? new LogSink(std::move(new_sink)) : nullptr;
}

}  // namespace orvenna::base
