// Fixtures shared by the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::test {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_old_;
  std::string old_;
};

// Makes a directory the working directory for the lifetime of the object; the old one (or "/"
// when it is gone by then) becomes the working directory again.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

// Notices every open of a directory or of a file directly in it (inotify), from the moment it
// is made: for tests that must show that something was never opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& dir);
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch();
  bool armed() const { return fd_ >= 0 && watch_ >= 0; }
  // The names opened so far ("" for the directory itself); reading does not wait.
  std::vector<std::string> opened();

 private:
  int fd_ = -1;
  int watch_ = -1;
};

// Sends a file descriptor of the process (standard output or error) to a fresh `file` for the
// lifetime of the object, then back where it went before. Forked children share the file and
// append to it.
class ScopedFdToFile {
 public:
  ScopedFdToFile(int fd, const std::filesystem::path& file);
  ScopedFdToFile(const ScopedFdToFile&) = delete;
  ScopedFdToFile& operator=(const ScopedFdToFile&) = delete;
  ~ScopedFdToFile();

 private:
  int fd_;
  int saved_;
};

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace kavro::test
