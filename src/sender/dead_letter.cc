/*
 * Turns each refused bulk item into one JSON line and appends it to a file kept open between
 * calls. Add builds most of the line unlocked, then under the mutex stamps the time, opens the
 * file if needed, writes and may rotate. The descriptor, byte count and failure flag change only
 * under that mutex, and closing the descriptor is what makes the next Add open the path again.
 */
#include "sender/dead_letter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"

namespace orvenna::sender {
namespace {

// The index and id an action line names.
void ActionTarget(std::string_view action, std::string* index, std::string* id) {
  // Malformed JSON yields a discarded value instead of throwing; it is not an object, so index and
  // id stay as the caller set them.
  nlohmann::json parsed = nlohmann::json::parse(action, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || parsed.empty()) return;
  // The operation name is the key and its target the value: {"index":{"_index":"logs","_id":"7"}}
  // gives logs and 7, and any other operation name works alike.
  const nlohmann::json& target = parsed.begin().value();
  if (!target.is_object()) return;
  if (auto it = target.find("_index"); it != target.end() && it->is_string()) *index = it->get<std::string>();
  if (auto it = target.find("_id"); it != target.end() && it->is_string()) *id = it->get<std::string>();
}

// Keeps microseconds and cuts the rest: 1234567890 ns gives second 1 and fraction .234567.
void AppendUtc(int64_t unix_nanos, std::string* out) {
  time_t seconds = static_cast<time_t>(unix_nanos / 1000000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_nanos / 1000 % 1000000));
  out->append(text);
}

}  // namespace

DeadLetter::DeadLetter(std::string path, size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

bool DeadLetter::OpenLocked() {
  if (fd_.valid()) return true;
  fd_.Reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd_.valid()) return false;
  struct stat st {};
  // Counts bytes already in the file, so the size limit also covers lines written before this
  // open.
  size_ = fstat(fd_.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return true;
}

void DeadLetter::RotateLocked() {
  // Closed first, because a descriptor left open would follow the renamed file and later lines
  // would land in the older one.
  fd_.Reset();
  std::string older = path_ + ".1";
  if (rename(path_.c_str(), older.c_str()) != 0) NoteFailureLocked(errno);
  size_ = 0;
}

void DeadLetter::NoteFailureLocked(int error) {
  // Logs only on the change into failure; Add clears the flag after a successful write.
  if (failing_) return;
  failing_ = true;
  base::Logf("Dead-letter file %s cannot be written: %s; refused documents are only logged", path_.c_str(),
             strerror(error));
}

base::Status DeadLetter::Check(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b.log" gives "a", "b.log" gives "." and "/b.log" gives "/".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    return base::Fail(base::Format("its folder %s cannot be used: %s", folder.c_str(), strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Format("%s is not a folder", folder.c_str()));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return base::Fail(base::Format("its folder %s is not writable (the file is moved aside there): %s",
                                   folder.c_str(), strerror(errno)));
  }
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd.valid()) return base::Fail(base::Format("it cannot be opened for appending: %s", strerror(errno)));
  return {};
}

bool DeadLetter::Add(const Refusal& refusal, std::string_view item) {
  size_t eol = item.find('\n');
  std::string_view action = item.substr(0, eol);
  std::string_view document = eol == std::string_view::npos ? std::string_view() : item.substr(eol + 1);
  while (!document.empty() && document.back() == '\n') document.remove_suffix(1);
  std::string index, id;
  ActionTarget(action, &index, &id);

  // Starts with the quote that closes the time value, which is put in front later, under the lock.
  std::string line = "\",\"status\":";
  line.append(std::to_string(refusal.status));
  line.append(",\"type\":");
  base::AppendJsonString(refusal.type, &line);
  line.append(",\"reason\":");
  base::AppendJsonString(refusal.reason, &line);
  line.append(",\"index\":");
  base::AppendJsonString(index, &line);
  if (!id.empty()) {
    line.append(",\"id\":");
    base::AppendJsonString(id, &line);
  }
  // The document line is the document's own JSON object.
  line.append(",\"document\":").append(document.empty() ? "null" : document).append("}\n");

  base::MutexLock lock(&mu_);
  std::string stamped = "{\"time\":\"";
  AppendUtc(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count(),
            &stamped);
  stamped += line;
  if (!OpenLocked() || !base::WriteAll(fd_.get(), stamped)) {
    NoteFailureLocked(errno);
    // Reopening at the next Add also reads the size afresh, including any part of this line that
    // was written.
    fd_.Reset();
    return false;
  }
  if (failing_) {
    failing_ = false;
    base::Logf("Dead-letter file %s is written again", path_.c_str());
  }
  size_ += stamped.size();
  // Tested after the write, so a line is never divided between files: with a limit of 100, 90
  // bytes plus a line of 20 makes 110, then rotates.
  if (size_ >= max_bytes_) RotateLocked();
  return true;
}

}  // namespace orvenna::sender
