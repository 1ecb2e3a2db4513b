/*
 * Loops over write() until a text is out, and closes an owned descriptor before taking its
 * replacement.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace orvenna::base {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // no progress: give up rather than spin
      errno = EIO;
      return false;
    }
    // After a short write, say 3 of 10 bytes, the next pass sends the remaining 7.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

}  // namespace orvenna::base
