// The full agent file check and the tree verification's walk and hashing (everything the tree
// verification does apart from its one registry request) on two trees, beside the shell
// pipeline a user would otherwise run (find | sort | xargs sha256sum) over the same files in the
// same process run:
//   - large: 16 files of 64 MiB (1 GiB in all); goal at least 2x faster than the pipeline;
//   - small: 20,000 files of 4 KiB in 100 directories; goal at least 1.3x faster.
// Both sides read from the page cache after the first iteration. The trees are built once in
// the system temporary directory and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

#include "kavro/core/digest.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"
#include "kavro/core/tree_verify/tree_verify.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::core::FileManifest;

struct Tree {
  fs::path root;
  FileManifest manifest;
};

class TreeDir {
 public:
  TreeDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TreeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TreeDir& scratch() {
  static TreeDir dir;
  return dir;
}

void write_file(const fs::path& p, const std::string& content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Tree build_tree(const std::string& name, std::size_t files, std::size_t bytes_each, std::size_t per_dir) {
  Tree t;
  t.root = scratch().path() / name;
  std::mt19937_64 rng(42);
  std::string content(bytes_each, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + k, &v, 8);
    }
    const std::string rel = fmt::format("pkg{:03}/mod{:05}.py", i / per_dir, i);
    fs::create_directories((t.root / rel).parent_path());
    write_file(t.root / rel, content);
    t.manifest.files[rel] = kavro::core::sha256_hex(content);
  }
  std::string concatenated;
  for (const auto& [p, d] : t.manifest.files) concatenated += d;
  t.manifest.manifest_hash = kavro::core::sha256_hex(concatenated);
  return t;
}

const Tree& large_tree() {
  static const Tree t = build_tree("large", 16, 64u << 20, 16);
  return t;
}

const Tree& small_tree() {
  static const Tree t = build_tree("small", 20000, 4096, 200);
  return t;
}

void run_full_check(benchmark::State& state, const Tree& tree) {
  std::uint64_t bytes = 0;
  for (const auto& [rel, d] : tree.manifest.files) bytes += fs::file_size(tree.root / rel);
  for (auto _ : state) {
    const auto r = kavro::core::check_full(tree.manifest, tree.root);
    if (!r.valid) state.SkipWithError("the tree did not verify");
    benchmark::DoNotOptimize(r.files_passed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void run_tree_digests(benchmark::State& state, const Tree& tree) {
  std::uint64_t bytes = 0;
  for (const auto& [rel, d] : tree.manifest.files) bytes += fs::file_size(tree.root / rel);
  const kavro::core::TreeVerifyRequest request{tree.root.native(), {}, {}, {}, std::string("bench"), std::string("1")};
  for (auto _ : state) {
    const auto r = kavro::core::begin_tree_verification(request);
    if (!r || r->digests.size() != tree.manifest.files.size()) state.SkipWithError("the tree walk failed");
    else benchmark::DoNotOptimize(r->result.total_hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void run_pipeline(benchmark::State& state, const Tree& tree) {
  const std::string cmd = fmt::format(
      "cd '{}' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum > /dev/null", tree.root.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum pipeline failed");
  }
}

void BM_CheckFull_Large1GiB(benchmark::State& s) { run_full_check(s, large_tree()); }
void BM_Sha256sumPipeline_Large1GiB(benchmark::State& s) { run_pipeline(s, large_tree()); }
void BM_CheckFull_Small20k(benchmark::State& s) { run_full_check(s, small_tree()); }
void BM_Sha256sumPipeline_Small20k(benchmark::State& s) { run_pipeline(s, small_tree()); }

void BM_TreeDigests_Large1GiB(benchmark::State& s) { run_tree_digests(s, large_tree()); }
void BM_TreeDigests_Small20k(benchmark::State& s) { run_tree_digests(s, small_tree()); }

BENCHMARK(BM_CheckFull_Large1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sha256sumPipeline_Large1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CheckFull_Small20k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sha256sumPipeline_Small20k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TreeDigests_Large1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TreeDigests_Small20k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
