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

// A file found by a walk: where to open it, below which walk root.
struct FileRef {
  std::size_t root_index = 0;
  std::string below;           // names below the walk root joined by "/", raw bytes
  std::size_t full_length = 0;  // length of the path the walk names it by
};

// A directory a walk listed, and which directory that was. No descriptor is kept for it: a
// request may name any number of walk roots, and a limit on open files must never decide a
// check. It is opened again for hashing and must then still be the directory that was listed.
struct WalkRoot {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<WalkRoot, std::error_code> listed_root(const std::string& path, const Listing& listing) {
  struct stat st {};
  if (::fstat(listing.fd(), &st) != 0) return make_err(errno_code(errno));
  return WalkRoot{path, st.st_dev, st.st_ino};
}

Result<UniqueFd, std::error_code> reopen_root(const WalkRoot& root) {
  UniqueFd fd(::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return make_err(errno_code(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(errno_code(errno));
  // Another directory now stands at the root's path: the files that were listed are gone.
  if (st.st_dev != root.dev || st.st_ino != root.ino) return make_err(errno_code(ENOENT));
  return fd;
}

struct Hashed {
  std::string hex;
  std::error_code error;
};

// Hashes files[i] for every i, one walk root at a time (one descriptor for it, the files below
// it on every core). Once a file fails, files after it in the order are no longer opened: only
// the first failure in that order is ever reported.
std::vector<Hashed> hash_in_order(const std::vector<const FileRef*>& files, const std::vector<WalkRoot>& roots) {
  std::vector<Hashed> out(files.size());
  std::atomic<std::size_t> first_failure{files.size()};
  const auto failed_at = [&](std::size_t i) {
    std::size_t seen = first_failure.load(std::memory_order_relaxed);
    while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  std::vector<std::vector<std::size_t>> by_root(roots.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_root[files[i]->root_index].push_back(i);
  for (std::size_t r = 0; r < roots.size(); ++r) {
    const std::vector<std::size_t>& mine = by_root[r];
    if (mine.empty() || mine.front() > first_failure.load(std::memory_order_relaxed)) continue;
    auto root = reopen_root(roots[r]);
    if (!root) {
      out[mine.front()].error = root.error();
      failed_at(mine.front());
      continue;
    }
    detail::run_on_all_cores(mine.size(), [&](std::size_t k) {
      const std::size_t i = mine[k];
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      const FileRef& f = *files[i];
      Hashed& h = out[i];
      if (f.full_length >= PATH_MAX) {
        h.error = errno_code(ENAMETOOLONG);
      } else if (auto fd = open_regular_file_beneath(root->get(), f.below.c_str()); !fd) {
        h.error = fd.error();
      } else if (auto hex = hash_fd_hex(fd->get()); !hex) {
        h.error = hex.error();
      } else {
        h.hex = std::move(*hex);
        return;
      }
      failed_at(i);
    });
  }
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
    auto root = listed_root(path, *listing);
    if (!root) return make_err(walk_error(fmt::format("read_dir {}: {}", lossy_utf8(path), os_error_text(root.error()))));
    roots_.push_back(std::move(*root));
    return walk_dir(*listing, path, {}, UnderBase(root_components_, walk::components(path)));
  }

  std::map<std::string, FileRef>& files() { return files_; }
  const std::vector<WalkRoot>& roots() const { return roots_; }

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
  std::vector<WalkRoot> roots_;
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
  // A path text holding a NUL names no file; the system would read it only up to the NUL and
  // examine another path. The NUL itself cannot travel in a log line, so the text shows it as
  // U+FFFD.
  struct stat st {};
  if (path_holds_nul(root) || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string shown = lossy_utf8(root);
    for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
      shown.replace(at, 1, "\xEF\xBF\xBD");
    }
    return make_err(walk_error(fmt::format("{} is not a directory", shown)));
  }
  TreeWalker walker(root, exempt_dirs, exempt_extensions);
  std::vector<std::string> walk_roots;
  if (include_roots.empty()) walk_roots.push_back(root);
  for (const auto& inc : include_roots) walk_roots.push_back(walk::join(root, inc));
  for (const auto& wr : walk_roots) {
    if (path_holds_nul(wr) || ::stat(wr.c_str(), &st) != 0) continue;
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
  std::vector<WalkRoot> roots;
  if (auto listing = Listing::open_path(dir_text); !listing) {
    found.failure = IoFailure{listing.error(), {}};
  } else if (auto root = listed_root(dir_text, *listing); !root) {
    found.failure = IoFailure{root.error(), {}};
  } else {
    roots.push_back(std::move(*root));
    const auto base_components = walk::components(base.native());
    list_python(*listing, dir_text, {}, UnderBase(base_components, walk::components(dir_text)),
                lossy_utf8(base.native()), found);
  }

  std::vector<const FileRef*> refs;
  refs.reserve(found.files.size());
  for (const auto& f : found.files) refs.push_back(&f);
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
