// Pieces shared by the tree walk and the Python package hashing: paths split into components
// the way the walks compare them, the relative path text, extensions, and directory listings
// that type their entries without following links.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/unique_fd.hpp"

namespace kavro::core::walk {

enum class ComponentKind : std::uint8_t { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string name;  // the raw bytes of a normal component

  bool operator==(const Component&) const = default;
};

// Repeated "/" collapse, inner "." components vanish, a leading "." stays, ".." stays.
std::vector<Component> components(std::string_view path);

// Joins `name` (or a relative path) below `base` with one "/"; an absolute `rel` replaces it.
std::string join(std::string_view base, std::string_view rel);

// The text of components: normal ones lossy UTF-8, the others ".", ".." and "/", joined by "/".
std::string relative_text(const std::vector<Component>& comps, std::size_t from);

// The text after the last "." of a file name; none when there is no ".", the last "." is the
// first character, or the name is "..".
std::optional<std::string_view> extension(std::string_view name);

// Whether the base is a component-wise prefix of `dir` followed by `name`, and the relative
// text of the rest when it is.
class UnderBase {
 public:
  UnderBase(const std::vector<Component>& base, const std::vector<Component>& dir);
  // The relative text of dir/name, or nullopt when it does not lie under the base.
  std::optional<std::string> file(std::string_view name) const;
  // The same test for a sub-directory, giving the state for walking it.
  UnderBase child(std::string_view name) const;

 private:
  UnderBase() = default;
  const std::vector<Component>* base_ = nullptr;
  std::vector<Component> dir_;
  std::optional<std::string> dir_text_;  // set when dir lies under the base (possibly "")
};

// One entry of a directory listing, typed without following a link.
struct Entry {
  std::string name;
  struct stat st;
};

// Where a listing step failed.
enum class ListStage : std::uint8_t { Open, Entry, Metadata };

struct ListFailure {
  ListStage stage;
  std::error_code code;
  std::string name;  // the entry, for Metadata
};

// An open directory being listed. The walk root is opened by path (a link to a directory is
// followed there); directories below it are opened relative to their parent, never through a
// link, so a directory swapped for a link meanwhile is not entered.
class Listing {
 public:
  static Result<Listing, std::error_code> open_path(const std::string& path);
  // `full_path` is the directory's path as the walk names it; a path longer than the system's
  // limit fails with ENAMETOOLONG as opening it by that path would.
  static Result<Listing, std::error_code> open_below(const Listing& parent, const std::string& name,
                                                     const std::string& full_path);

  // The next entry ("." and ".." skipped), nullopt at the end, or the failure.
  Result<std::optional<Entry>, ListFailure> next();
  int fd() const noexcept;

 private:
  explicit Listing(DIR* d) : dir_(d, &::closedir) {}
  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
};

}  // namespace kavro::core::walk
