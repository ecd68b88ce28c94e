// Digest of one agent file, streamed in chunks so that no file is ever held whole in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <openssl/evp.h>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"

namespace kavro::core {
namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Fetched once: an implicit fetch per file would take the provider lock for every file.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

// Each hashing thread keeps its context and read buffer for the next file.
struct ThreadState {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kChunkBytes]};
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

Result<std::string, std::error_code> hash_file_hex(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return make_err(opened.error());
  const UniqueFd fd = std::move(opened).value();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  ThreadState& ts = thread_state();
  const EVP_MD* md = sha256_md();
  if (!ts.ctx || !md || EVP_DigestInit_ex(ts.ctx.get(), md, nullptr) != 1) return make_err(errno_code(ENOMEM));
  for (;;) {
    const ssize_t n = ::read(fd.get(), ts.buffer.get(), kChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(errno_code(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ts.ctx.get(), ts.buffer.get(), static_cast<std::size_t>(n)) != 1) {
      return make_err(errno_code(EIO));
    }
  }
  std::uint8_t digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ts.ctx.get(), digest, &len) != 1 || len != sizeof digest) return make_err(errno_code(EIO));
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

bool is_contained_manifest_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace kavro::core
