// The search of the agent root for Python files that the manifest does not list.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "kavro/common/json_text.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;

// Directories of tools, caches and data rather than agent code; "*.egg-info" is tested apart.
constexpr std::array<std::string_view, 11> kSkippedDirs = {
    "__pycache__", ".git", ".venv", "venv", "node_modules", "data", "logs", ".pytest_cache", ".mypy_cache", "dist",
    "build"};
constexpr std::array<std::string_view, 8> kSkippedSuffixes = {".db",  ".env",   ".log",    ".pyc",
                                                              ".pyo", ".audit", ".sqlite", ".sqlite3"};

bool is_skipped_suffix(std::string_view s) {
  return std::find(kSkippedSuffixes.begin(), kSkippedSuffixes.end(), s) != kSkippedSuffixes.end();
}

// The text after the last "." of a name, when that "." is not the name's first character.
std::optional<std::string_view> extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_skipped_name(std::string_view raw_name, std::string_view name_text) {
  if (auto ext = extension(raw_name); ext && is_valid_utf8(*ext)) {
    std::string dotted = ".";
    dotted += *ext;
    if (is_skipped_suffix(dotted)) return true;
  }
  if (is_skipped_suffix(raw_name)) return true;
  if (std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name_text) != kSkippedDirs.end()) return true;
  return name_text.ends_with(".egg-info");
}

using DirId = std::pair<dev_t, ino_t>;

struct Walk {
  const FileDigestMap& manifest_files;
  std::vector<std::string>& out;
  // The directories from the root down to the one being listed. A directory met again on
  // this path (a link to an ancestor) would make the descent endless, so it is not entered.
  std::vector<DirId> ancestors;

  // Reads the whole listing first, so that only one directory is open at any depth.
  static std::vector<std::string> list(const fs::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) break;  // end of the listing, or an entry that cannot be read: the rest is skipped
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }

  void search(const fs::path& dir, const std::string& relative_dir) {
    for (const std::string& name : list(dir)) {
      const std::string name_text = lossy_utf8(name);
      // Parents of this entry passed the same test on the way down, so only the last
      // component can still name a skipped directory.
      if (is_skipped_name(name, name_text)) continue;
      std::string relative = relative_dir.empty() ? name_text : relative_dir + "/" + name_text;
      std::replace(relative.begin(), relative.end(), '\\', '/');

      const fs::path path = dir / name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const DirId id{st.st_dev, st.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        search(path, relative);
        ancestors.pop_back();
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (extension(name) != std::optional<std::string_view>("py")) continue;
      if (!manifest_files.contains(relative)) out.push_back(std::move(relative));
    }
  }
};

}  // namespace

void find_unexpected_files(const fs::path& root, const fs::path& dir, const FileDigestMap& manifest_files,
                           std::vector<std::string>& out) {
  if (path_holds_nul(root.native()) || path_holds_nul(dir.native())) return;  // names no directory
  Walk walk{manifest_files, out, {}};
  // The relative path of `dir` below `root`; the checks pass the root for both.
  std::string relative_dir;
  if (dir != root) {
    const fs::path rel = dir.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return;
    if (rel != ".") relative_dir = path_text(rel);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) walk.ancestors.emplace_back(st.st_dev, st.st_ino);
  if (dir != root && ::stat(dir.c_str(), &st) == 0) walk.ancestors.emplace_back(st.st_dev, st.st_ino);
  walk.search(dir, relative_dir);
}

}  // namespace kavro::core
