#include "kavro/common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "kavro/common/unique_fd.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

fs::path temp_name_for(const fs::path& target) {
  std::array<unsigned char, 8> rnd{};
  if (RAND_bytes(rnd.data(), static_cast<int>(rnd.size())) != 1) {
    // The name only has to be unlikely to collide: O_EXCL makes a collision an error, not a hazard.
    const auto t = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&rnd);
    std::memcpy(rnd.data(), &t, sizeof t);
  }
  std::string suffix;
  for (unsigned char c : rnd) suffix += fmt::format("{:02x}", c);
  // A target whose name is already near the file-name limit gets a short temporary name of its
  // own, so that every name the target itself can have can also be written.
  constexpr std::size_t kNameMax = 255;
  const std::string name = target.filename().string();
  if (name.size() + 5 + suffix.size() > kNameMax) return target.parent_path() / (".tmp-" + suffix);
  fs::path tmp = target;
  tmp += ".tmp-" + suffix;
  return tmp;
}

Result<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_error());
    }
    // A write that makes no progress would otherwise spin forever.
    if (n == 0) return make_err(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void fsync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixDigits = 16;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file being written, locked (flock) by its writer until it has been published.
// The lock is what tells a live writer's file from one left by a writer that was killed: the
// kernel drops it when the process dies.
struct TempFile {
  fs::path path;
  UniqueFd fd;
};

// Writes `bytes` to a fresh temporary file beside `target`; the file stays open and locked.
Result<TempFile, std::error_code> write_temp(const fs::path& target, std::span<const std::uint8_t> bytes,
                                             unsigned mode, WriteStage& stage) {
  stage = WriteStage::Create;
  // A name can be taken away between its creation and the lock by a clean-up that found it
  // unlocked; such a file is given up and another name tried.
  for (int attempt = 0;; ++attempt) {
    fs::path tmp = temp_name_for(target);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return make_err(last_error());
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat mine {}, named {};
    if (locked != 0 || ::fstat(fd.get(), &mine) != 0) {
      const auto ec = last_error();
      ::unlink(tmp.c_str());
      return make_err(ec);
    }
    if (::lstat(tmp.c_str(), &named) != 0 || !same_file(mine, named)) {
      if (attempt < 8) continue;
      return make_err(std::make_error_code(std::errc::io_error));
    }
    stage = WriteStage::Write;
    // The umask may have narrowed the mode; a key file must end up exactly as asked.
    if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
      const auto ec = last_error();
      ::unlink(tmp.c_str());
      return make_err(ec.value() != 0 ? ec : std::make_error_code(std::errc::io_error));
    }
    return TempFile{std::move(tmp), std::move(fd)};
  }
}

bool is_temp_name_for(std::string_view name, std::string_view target_name) {
  std::string_view rest;
  if (name.size() == kTempMarker.size() + kTempSuffixDigits && name.starts_with(kTempMarker)) {
    rest = name.substr(kTempMarker.size());
  } else if (name.size() == target_name.size() + kTempMarker.size() + kTempSuffixDigits &&
             name.starts_with(target_name) && name.substr(target_name.size()).starts_with(kTempMarker)) {
    rest = name.substr(target_name.size() + kTempMarker.size());
  } else {
    return false;
  }
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary files of `target` whose writers died before publishing them (a crash
// or kill mid-write): they hold partial key or state bytes and would pile up otherwise. A file
// whose writer still runs is locked and left alone.
void remove_abandoned_temps(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (!is_temp_name_for(name, target_name)) continue;
    const int fd = ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(d), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

Result<void, std::error_code> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                unsigned mode, WriteStage* failed_stage) {
  WriteStage stage = WriteStage::Create;
  if (!failed_stage) failed_stage = &stage;
  auto tmp = write_temp(target, bytes, mode, *failed_stage);
  if (!tmp) return make_err(tmp.error());
  *failed_stage = WriteStage::Publish;
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(tmp->path.c_str());
    return make_err(ec);
  }
  ::close(tmp->fd.release());  // the data was flushed before the rename; this only drops the lock
  fsync_directory(target.parent_path());
  remove_abandoned_temps(target);
  return {};
}

Result<bool, std::error_code> create_file_exclusive(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                    unsigned mode, WriteStage* failed_stage) {
  WriteStage stage = WriteStage::Create;
  if (!failed_stage) failed_stage = &stage;
  auto tmp = write_temp(target, bytes, mode, *failed_stage);
  if (!tmp) return make_err(tmp.error());
  *failed_stage = WriteStage::Publish;
  const int rc = ::link(tmp->path.c_str(), target.c_str());
  const auto ec = last_error();
  ::unlink(tmp->path.c_str());
  ::close(tmp->fd.release());
  if (rc != 0) {
    if (ec.value() == EEXIST) return false;
    return make_err(ec);
  }
  fsync_directory(target.parent_path());
  remove_abandoned_temps(target);
  return true;
}

namespace {

Result<UniqueFd, std::error_code> checked_regular(UniqueFd fd) {
  if (fd.get() < 0) return make_err(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(last_error());
  if (S_ISDIR(st.st_mode)) return make_err(std::error_code(EISDIR, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return make_err(std::error_code(EINVAL, std::generic_category()));
  return fd;
}

constexpr int kReadNoFollow = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

// Kernels without openat2 (or filters that refuse it): one openat per component, each
// refusing a link.
int open_by_components(int dirfd, const char* relative) {
  std::string_view rest(relative);
  std::optional<UniqueFd> held;
  int at = dirfd;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (part.empty()) continue;
    UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link in a directory's place reads as "not a directory" here; report it as openat2 does.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    held.emplace(std::move(next));
    at = held->get();
  }
  return ::openat(at, std::string(rest).c_str(), kReadNoFollow);
}

constexpr int kReadFollow = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// The kernel's own bound on links met while resolving one path.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_openat2_unusable{false};

// Calls openat2 when the kernel offers it; nullopt once it has been found missing or refused
// (old kernels, system-call filters), after which the callers walk the path themselves.
std::optional<int> try_openat2(int dirfd, const char* relative, int flags, std::uint64_t resolve) {
  if (g_openat2_unusable.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  // The kernel answers EAGAIN when a rename elsewhere raced a ".." step; the walk is retried.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN && attempt < 8) continue;
    if (errno != ENOSYS && errno != EPERM) return -1;
    g_openat2_unusable.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
}

std::optional<std::string> read_link_at(int dirfd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(target.size() * 2);
  }
}

// Kernels without openat2: the path resolved one component at a time below `dirfd`, following
// relative links by putting their text in front of what is left of the path, and failing with
// EXDEV on an absolute link or a ".." above `dirfd`. Every open refuses a link itself, so an
// entry swapped for a link after it was examined is refused rather than followed, and ".." is
// taken from the directories entered here, never from the file system.
int open_following_inside(int dirfd, std::string_view relative) {
  std::deque<std::string> rest;
  const auto push_front_parts = [&rest](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t slash = text.find('/', pos);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > pos) parts.emplace_back(text.substr(pos, slash - pos));
      pos = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  if (relative.empty()) {
    errno = ENOENT;
    return -1;
  }
  push_front_parts(relative);
  std::vector<UniqueFd> entered;
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    const int at = entered.empty() ? dirfd : entered.back().get();
    if (part == ".") continue;
    if (part == "..") {
      if (entered.empty()) {
        errno = EXDEV;
        return -1;
      }
      entered.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      const auto target = read_link_at(at, part.c_str());
      if (!target) return -1;
      if (target->empty()) {
        errno = ENOENT;
        return -1;
      }
      if (target->front() == '/') {
        errno = EXDEV;
        return -1;
      }
      push_front_parts(*target);
      continue;
    }
    if (rest.empty()) return ::openat(at, part.c_str(), kReadNoFollow);
    UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    entered.push_back(std::move(next));
  }
  // The path ended on a directory ("a/..", "dir/.").
  errno = EISDIR;
  return -1;
}

}  // namespace

namespace files_testing {
void use_component_walk(bool on) noexcept { g_openat2_unusable.store(on, std::memory_order_relaxed); }
}  // namespace files_testing

Result<UniqueFd, std::error_code> open_regular_file(const fs::path& path) {
  // Non-blocking so that opening a FIFO cannot wait for a writer; regular files ignore it.
  return checked_regular(UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
}

Result<UniqueFd, std::error_code> open_regular_file_beneath(int dirfd, const char* relative) {
  if (auto fd = try_openat2(dirfd, relative, kReadNoFollow, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)) {
    return checked_regular(UniqueFd(*fd));
  }
  return checked_regular(UniqueFd(open_by_components(dirfd, relative)));
}

Result<UniqueFd, std::error_code> open_regular_file_inside(int dirfd, const char* relative) {
  if (auto fd = try_openat2(dirfd, relative, kReadFollow, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)) {
    return checked_regular(UniqueFd(*fd));
  }
  return checked_regular(UniqueFd(open_following_inside(dirfd, relative)));
}

Result<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_err(last_error());
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
  return out;
}

Result<SecretBytes, std::error_code> read_secret_file(const fs::path& path, bool owner_only) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_err(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(last_error());
  if (owner_only && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 07700);
  // Read into one buffer sized up front (plus one byte to see the end), growing only for a
  // file that grew meanwhile; every buffer that held secret bytes is wiped before release.
  SecretBytes buf(static_cast<std::size_t>(S_ISREG(st.st_mode) ? st.st_size : 0) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      SecretBytes bigger(buf.size() * 2);
      std::memcpy(bigger.expose_mut().data(), buf.expose().data(), used);
      buf = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buf.expose_mut().data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return SecretBytes(buf.expose().first(used));
}

void restrict_mode(const fs::path& path, unsigned mode) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned now = st.st_mode & 07777;
  if ((now & mode) != now) ::chmod(path.c_str(), now & mode);
}

std::string os_error_text(const std::error_code& ec) {
  char buf[256];
  const char* text = ::strerror_r(ec.value(), buf, sizeof buf);  // GNU variant returns the text
  return fmt::format("{} (os error {})", text, ec.value());
}

}  // namespace kavro
