// File-descriptor helpers shared by the service's writers: WriteAll, the one
// loop that writes a whole text, and UniqueFd, the owner of one descriptor.
// Any thread may call them; a UniqueFd is owned by one object at a time.
#ifndef ORVENNA_BASE_IO_H_
#define ORVENNA_BASE_IO_H_

#include <string_view>
#include <utility>

namespace orvenna::base {

// Writes all of `text` to `fd`, writing again after a short write or an
// interrupted call. False, with errno set, when a write fails; what was
// written until then stays written.
bool WriteAll(int fd, std::string_view text);

// Closes its descriptor when destroyed. -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_IO_H_
