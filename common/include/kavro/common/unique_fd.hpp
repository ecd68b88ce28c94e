// An open file descriptor that closes itself, so that no early return leaks one.
#pragma once

#include <unistd.h>

namespace kavro {

class UniqueFd {
 public:
  // Takes `fd` as ::open returned it; a negative value holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  // Hands the descriptor over, for a caller that closes it itself to see whether that failed.
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace kavro
