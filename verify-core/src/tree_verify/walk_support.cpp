/*
 * Splits paths into typed components, joins paths and renders relative path text, and lists
 * directories one entry at a time. UnderBase carries a directory's component list down a walk.
 * child extends that list one name at a time, and file asks whether dir/name lies under a fixed
 * base, giving the text relative to that base when it does. UnderBase holds the base only by
 * pointer, and child copies that pointer, so the base vector must outlive every UnderBase made
 * from it. Listing opens the walk root by path and each lower directory with openat on its
 * parent's descriptor. next then stats each entry without following links.
 */
#include "walk_support.hpp"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>

#include "kavro/common/path_text.hpp"

namespace kavro::core::walk {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  // A leading slash gives a Root component, and the empty part before it is then dropped like
  // every empty part, so "/a//b" gives Root, a, b.
  if (!path.empty() && path.front() == '/') out.push_back({ComponentKind::Root, "/"});
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == ".") {
      // "." is kept only as the very first part: "./a/./b" gives CurDir, a, b, while "/." gives
      // Root alone.
      if (pos == 0) out.push_back({ComponentKind::CurDir, "."});
    } else if (part == "..") {
      // ".." is kept, not resolved against the previous component, so "a/../b" stays a, .., b.
      out.push_back({ComponentKind::ParentDir, ".."});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, std::string(part)});
    }
    pos = slash + 1;
  }
  return out;
}

std::string join(std::string_view base, std::string_view rel) {
  // An absolute rel replaces base entirely; an empty base returns rel unchanged, so join("", "x")
  // is "x".
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  // base is non-empty here, so back() is valid; the separator is added only when missing, so
  // join("/", "a") is "/a" and join("d", "a") is "d/a".
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

namespace {
std::string component_text(const Component& c) {
  return c.kind == ComponentKind::Normal ? lossy_utf8(c.name) : c.name;
}
}  // namespace

std::string relative_text(const std::vector<Component>& comps, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < comps.size(); ++i) {
    // A separator goes before each component after the first; when from is at or past the end, the
    // result is empty.
    if (i > from) out += '/';
    out += component_text(comps[i]);
  }
  return out;
}

std::optional<std::string_view> extension(std::string_view name) {
  // Without this check, ".." would give an empty extension, because its last dot is at index 1,
  // not 0.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".bashrc" gives none, while "a." gives an empty but present
  // extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

UnderBase::UnderBase(const std::vector<Component>& base, const std::vector<Component>& dir) : base_(&base), dir_(dir) {
  // When dir equals the base, dir_text_ is "" and not absent; when base is not a prefix of dir,
  // dir_text_ stays absent and file falls back to the check below.
  if (dir_.size() >= base.size() && std::equal(base.begin(), base.end(), dir_.begin())) {
    dir_text_ = relative_text(dir_, base.size());
  }
}

std::optional<std::string> UnderBase::file(std::string_view name) const {
  if (dir_text_) {
    if (dir_text_->empty()) return lossy_utf8(name);
    return *dir_text_ + "/" + lossy_utf8(name);
  }
  // Only the base itself can then hold the path: dir is the base's parent and name its last part.
  const auto& base = *base_;
  if (base.size() == dir_.size() + 1 && std::equal(dir_.begin(), dir_.end(), base.begin()) &&
      base.back() == Component{ComponentKind::Normal, std::string(name)}) {
    // The base itself is reported with the same empty text that a directory equal to the base
    // gets.
    return std::string();
  }
  return std::nullopt;
}

UnderBase UnderBase::child(std::string_view name) const {
  UnderBase c;
  c.base_ = base_;
  c.dir_ = dir_;
  c.dir_.push_back({ComponentKind::Normal, std::string(name)});
  if (dir_text_) {
    // A parent already under the base only appends the new name, so the prefix is not compared
    // again at every level.
    c.dir_text_ = dir_text_->empty() ? lossy_utf8(name) : *dir_text_ + "/" + lossy_utf8(name);
  } else if (c.dir_.size() >= base_->size() && std::equal(base_->begin(), base_->end(), c.dir_.begin())) {
    c.dir_text_ = relative_text(c.dir_, base_->size());
  }
  return c;
}

namespace {
std::error_code errno_code(int e) { return {e, std::generic_category()}; }
}  // namespace

Result<Listing, std::error_code> Listing::open_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without O_NOFOLLOW the root may be reached through a link; O_DIRECTORY makes a non-directory
  // fail with its errno.
  if (fd.get() < 0) return make_err(errno_code(errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return make_err(errno_code(errno));
  // The descriptor is released only after fdopendir succeeds, because the DIR then owns it and
  // closedir closes it; on any earlier failure UniqueFd closes it.
  fd.release();
  return Listing(d);
}

Result<Listing, std::error_code> Listing::open_below(const Listing& parent, const std::string& name,
                                                     const std::string& full_path) {
  if (full_path.size() >= PATH_MAX) return make_err(errno_code(ENAMETOOLONG));
  // The open is relative to the parent's descriptor, and O_NOFOLLOW makes a link named name fail
  // instead of being entered.
  UniqueFd fd(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return make_err(errno_code(errno));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return make_err(errno_code(errno));
  fd.release();
  return Listing(d);
}

// The descriptor belongs to the DIR and is closed with it, so callers must not close it.
int Listing::fd() const noexcept { return ::dirfd(dir_.get()); }

Result<std::optional<Entry>, ListFailure> Listing::next() {
  for (;;) {
    // readdir returns null both at the end and on error, so only an errno changed from zero tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (!e) {
      if (errno != 0) return make_err(ListFailure{ListStage::Entry, errno_code(errno), {}});
      return std::optional<Entry>();
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), {}};
    // Statting relative to this listing's descriptor with AT_SYMLINK_NOFOLLOW describes a link
    // itself; on failure the call ends with a Metadata failure naming the entry.
    if (::fstatat(fd(), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      return make_err(ListFailure{ListStage::Metadata, errno_code(errno), std::string(name)});
    }
    return std::optional<Entry>(std::move(entry));
  }
}

}  // namespace kavro::core::walk
