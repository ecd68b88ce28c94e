/*
 * Implements the scope-bound fixtures: each constructor changes one piece of process state (a
 * temporary directory, an environment variable, the working directory, a file descriptor, an
 * inotify watch) and its destructor undoes it. Whole-file text reading and writing come last.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavro::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer with the name of the directory it created.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner access first, so a tree a test made unreadable can still be removed. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate the pointer getenv returned. A null
  // `value` unsets the variable.
  const char* old = std::getenv(name_.c_str());
  had_old_ = old != nullptr;
  if (old) old_ = old;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
  if (ec) std::filesystem::current_path("/", ec);
}

ScopedFdToFile::ScopedFdToFile(int fd, const std::filesystem::path& file) : fd_(fd), saved_(::dup(fd)) {
  // Flushes stdio buffers so text written before the switch goes to the old target.
  std::fflush(nullptr);
  // O_APPEND keeps forked children that share the file from writing over each other.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (saved_ < 0 || out < 0 || ::dup2(out, fd_) < 0) {
    if (out >= 0) ::close(out);
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("cannot send descriptor " + std::to_string(fd) + " to " + file.string());
  }
  ::close(out);
}

ScopedFdToFile::~ScopedFdToFile() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
}

// Non-blocking, so opened() ends when read finds no pending event instead of waiting.
OpenWatch::OpenWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> OpenWatch::opened() {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return names;
    // Events vary in length: each is its header plus `len` name bytes.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_OPEN) names.emplace_back(e->len ? e->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates any existing file. A failure to open writes nothing and reports nothing.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kavro::test
