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
#include "kavro/core/file_hashing.hpp"
#include "sha256_md.hpp"

namespace kavro::core {
namespace {

// Each read asks for up to 256 KiB, so the memory used by each hashing thread stays fixed whatever
// the file size.
constexpr std::size_t kChunkBytes = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Each hashing thread keeps its context and read buffer for the next file.
struct ThreadState {
  // A null context from a failed allocation is reported as ENOMEM by hash_fd_hex rather than
  // dereferenced.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kChunkBytes]};
};

ThreadState& thread_state() {
  // One state per thread, created on the thread's first hash and freed when the thread ends. No
  // lock is needed because no other thread sees it.
  thread_local ThreadState state;
  return state;
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

// The UniqueFd closes the descriptor when this function returns, after hashing has finished.
Result<std::string, std::error_code> hash_file_hex(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return make_err(opened.error());
  const UniqueFd fd = std::move(opened).value();
  return hash_fd_hex(fd.get());
}

// Reads from the descriptor's current offset to end of file. The sequential-access hint only
// affects speed, and its result is ignored.
Result<std::string, std::error_code> hash_fd_hex(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ThreadState& ts = thread_state();
  const EVP_MD* md = detail::sha256_md();
  // Re-initialising the reused context starts a fresh digest for each file. A missing context or
  // digest is reported as out of memory.
  if (!ts.ctx || !md || EVP_DigestInit_ex(ts.ctx.get(), md, nullptr) != 1) return make_err(errno_code(ENOMEM));
  for (;;) {
    const ssize_t n = ::read(fd, ts.buffer.get(), kChunkBytes);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other read error is returned with its
      // errno.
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
  // The 32-byte digest becomes a 64-character hex string.
  if (EVP_DigestFinal_ex(ts.ctx.get(), digest, &len) != 1 || len != sizeof digest) return make_err(errno_code(EIO));
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace kavro::core
