// Ownership of one file descriptor. Not thread-safe; movable, not copyable.
#pragma once

#include <utility>

namespace plintera::platform {

// Owns one file descriptor; closes it on every exit path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close(2)'s errno (0 on success): a delayed write
  // error of some file systems only shows here.
  int close_now();
  void reset(int fd = -1);

 private:
  int fd_;
};

}  // namespace plintera::platform
