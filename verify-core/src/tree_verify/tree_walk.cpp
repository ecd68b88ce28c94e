// The tree walk and the Python package hashing.
//
// Each walk first lists the tree on the calling thread, recording the files it will hash
// (with the walk error, if any, that ended the listing), then hashes those files on every
// usable core and finally reads the outcomes in the order a one-file-at-a-time walk would have
// met them. Files are opened below the directory the walk started from without following any
// link, so a file swapped for a link after it was typed is not followed.
#include "kavro/core/tree_verify/tree_walk.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kavro/common/files.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/core/file_hashing.hpp"
#include "kavro/core/parallel_jobs.hpp"
#include "walk_support.hpp"

namespace kavro::core {
namespace {

using walk::Component;
using walk::Listing;
using walk::ListStage;
using walk::UnderBase;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A file found by a walk: where to open it, below which open walk root.
struct FileRef {
  std::size_t root_index = 0;
  std::string below;           // names below the walk root joined by "/", raw bytes
  std::size_t full_length = 0;  // length of the path the walk names it by
};

struct Hashed {
  std::string hex;
  std::error_code error;
};

// Hashes files[i] for every i, in parallel. Once a file fails, files after it in the order
// are no longer opened: only the first failure in that order is ever reported.
std::vector<Hashed> hash_in_order(const std::vector<const FileRef*>& files, const std::vector<UniqueFd>& roots) {
  std::vector<Hashed> out(files.size());
  std::atomic<std::size_t> first_failure{files.size()};
  detail::run_on_all_cores(files.size(), [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    const FileRef& f = *files[i];
    Hashed& h = out[i];
    if (f.full_length >= PATH_MAX) {
      h.error = errno_code(ENAMETOOLONG);
    } else if (auto fd = open_regular_file_beneath(roots[f.root_index].get(), f.below.c_str()); !fd) {
      h.error = fd.error();
    } else if (auto hex = hash_fd_hex(fd->get()); !hex) {
      h.error = hex.error();
    } else {
      h.hex = std::move(*hex);
      return;
    }
    std::size_t seen = first_failure.load(std::memory_order_relaxed);
    while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  return out;
}

std::string below_join(const std::string& below, const std::string& name) {
  return below.empty() ? name : below + "/" + name;
}

// ---- tree walk --------------------------------------------------------------------------

VerifyError walk_error(std::string text) { return VerifyError::integrity_error("walk_file_tree: " + std::move(text)); }

class TreeWalker {
 public:
  TreeWalker(const std::string& root, const std::vector<std::string>& exempt_dirs,
             const std::vector<std::string>& exempt_extensions)
      : root_(root),
        root_components_(walk::components(root)),
        exempt_dirs_(exempt_dirs.begin(), exempt_dirs.end()),
        exempt_extensions_(exempt_extensions.begin(), exempt_extensions.end()) {}

  Result<void, VerifyError> walk_root(const std::string& path) {
    auto listing = Listing::open_path(path);
    if (!listing) return make_err(walk_error(fmt::format("read_dir {}: {}", lossy_utf8(path), os_error_text(listing.error()))));
    const int dup = ::fcntl(listing->fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return make_err(walk_error(fmt::format("read_dir {}: {}", lossy_utf8(path), os_error_text(errno_code(errno)))));
    roots_.emplace_back(dup);
    return walk_dir(*listing, path, {}, UnderBase(root_components_, walk::components(path)));
  }

  std::map<std::string, FileRef>& files() { return files_; }
  const std::vector<UniqueFd>& roots() const { return roots_; }

 private:
  Result<void, VerifyError> walk_dir(Listing& listing, const std::string& dir_path, const std::string& below,
                                     const UnderBase& under) {
    for (;;) {
      auto next = listing.next();
      if (!next) {
        const auto& f = next.error();
        if (f.stage == ListStage::Entry) {
          return make_err(walk_error(fmt::format("entry error in {}: {}", lossy_utf8(dir_path), os_error_text(f.code))));
        }
        return make_err(walk_error(
            fmt::format("metadata {}: {}", lossy_utf8(walk::join(dir_path, f.name)), os_error_text(f.code))));
      }
      if (!*next) return {};
      const walk::Entry& e = **next;
      const std::string path = walk::join(dir_path, e.name);
      if (S_ISREG(e.st.st_mode)) {
        if (exempt_by_extension(e.name)) continue;
        auto rel = under.file(e.name);
        if (!rel) return make_err(walk_error(fmt::format("{} not under root {}", lossy_utf8(path), lossy_utf8(root_))));
        files_[std::move(*rel)] = FileRef{roots_.size() - 1, below_join(below, e.name), path.size()};
      } else if (S_ISDIR(e.st.st_mode)) {
        if (!exempt_dirs_.empty() && exempt_dirs_.contains(lossy_utf8(e.name))) continue;
        auto sub = Listing::open_below(listing, e.name, path);
        if (!sub) return make_err(walk_error(fmt::format("read_dir {}: {}", lossy_utf8(path), os_error_text(sub.error()))));
        if (auto r = walk_dir(*sub, path, below_join(below, e.name), under.child(e.name)); !r) return r;
      }
      // Links (to anything), sockets, FIFOs and devices are skipped.
    }
  }

  bool exempt_by_extension(std::string_view name) const {
    if (exempt_extensions_.empty()) return false;
    const auto ext = walk::extension(name);
    if (!ext || utf8_error_text(*ext)) return false;
    return exempt_extensions_.contains(std::string(*ext));
  }

  const std::string& root_;
  const std::vector<Component> root_components_;
  const std::unordered_set<std::string> exempt_dirs_;
  const std::unordered_set<std::string> exempt_extensions_;
  std::map<std::string, FileRef> files_;
  std::vector<UniqueFd> roots_;
};

// ---- Python package hashing -------------------------------------------------------------

// What the listing of a Python package met, in walk order: files to hash, and possibly the
// failure that ended it.
struct PythonListing {
  std::vector<std::string> relative;  // relative path text per file
  std::vector<FileRef> files;
  std::optional<IoFailure> failure;
};

void list_python(Listing& listing, const std::string& dir_path, const std::string& below, const UnderBase& under,
                 const std::string& base_text, PythonListing& out) {
  for (;;) {
    auto next = listing.next();
    if (!next) {
      out.failure = IoFailure{next.error().code, {}};
      return;
    }
    if (!*next) return;
    const walk::Entry& e = **next;
    const std::string path = walk::join(dir_path, e.name);
    if (S_ISREG(e.st.st_mode)) {
      const auto ext = walk::extension(e.name);
      if (!ext || *ext != "py") continue;
      auto rel = under.file(e.name);
      if (!rel) {
        out.failure = IoFailure{{}, fmt::format("path {} not under root {}", lossy_utf8(path), base_text)};
        return;
      }
      out.relative.push_back(std::move(*rel));
      out.files.push_back(FileRef{0, below_join(below, e.name), path.size()});
    } else if (S_ISDIR(e.st.st_mode)) {
      auto sub = Listing::open_below(listing, e.name, path);
      if (!sub) {
        out.failure = IoFailure{sub.error(), {}};
        return;
      }
      list_python(*sub, path, below_join(below, e.name), under.child(e.name), base_text, out);
      if (out.failure) return;
    }
  }
}

}  // namespace

Result<TreeDigestMap, VerifyError> collect_tree_digests(const std::string& root,
                                                        const std::vector<std::string>& include_roots,
                                                        const std::vector<std::string>& exempt_dirs,
                                                        const std::vector<std::string>& exempt_extensions) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_err(walk_error(fmt::format("{} is not a directory", lossy_utf8(root))));
  }
  TreeWalker walker(root, exempt_dirs, exempt_extensions);
  std::vector<std::string> walk_roots;
  if (include_roots.empty()) walk_roots.push_back(root);
  for (const auto& inc : include_roots) walk_roots.push_back(walk::join(root, inc));
  for (const auto& wr : walk_roots) {
    if (::stat(wr.c_str(), &st) != 0) continue;
    if (auto r = walker.walk_root(wr); !r) return make_err(std::move(r).error());
  }

  std::vector<const FileRef*> refs;
  refs.reserve(walker.files().size());
  for (const auto& [rel, ref] : walker.files()) refs.push_back(&ref);
  std::vector<Hashed> hashed = hash_in_order(refs, walker.roots());

  TreeDigestMap out;
  std::size_t i = 0;
  for (const auto& [rel, ref] : walker.files()) {
    Hashed& h = hashed[i++];
    if (h.error) return make_err(walk_error(fmt::format("read {}: {}", rel, os_error_text(h.error))));
    out.emplace_hint(out.end(), rel, "sha256:" + h.hex);
  }
  return out;
}

std::string IoFailure::to_string() const { return code ? os_error_text(code) : message; }

Result<void, IoFailure> hash_python_tree(const std::filesystem::path& dir, const std::filesystem::path& base,
                                         std::vector<std::string>& lines, std::map<std::string, std::string>& digests) {
  PythonListing found;
  const std::string dir_text = dir.native();
  std::optional<UniqueFd> root_fd;
  if (auto listing = Listing::open_path(dir_text); !listing) {
    found.failure = IoFailure{listing.error(), {}};
  } else {
    const int dup = ::fcntl(listing->fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      found.failure = IoFailure{errno_code(errno), {}};
    } else {
      root_fd.emplace(dup);
      const auto base_components = walk::components(base.native());
      list_python(*listing, dir_text, {}, UnderBase(base_components, walk::components(dir_text)),
                  lossy_utf8(base.native()), found);
    }
  }

  std::vector<const FileRef*> refs;
  refs.reserve(found.files.size());
  for (const auto& f : found.files) refs.push_back(&f);
  std::vector<UniqueFd> roots;
  if (root_fd) roots.push_back(std::move(*root_fd));
  std::vector<Hashed> hashed = hash_in_order(refs, roots);

  for (std::size_t i = 0; i < hashed.size(); ++i) {
    if (hashed[i].error) return make_err(IoFailure{hashed[i].error, {}});
    lines.push_back(found.relative[i] + ":" + hashed[i].hex);
    digests[found.relative[i]] = std::move(hashed[i].hex);
  }
  if (found.failure) return make_err(std::move(*found.failure));
  return {};
}

}  // namespace kavro::core
