/*
 * Builds an append-only Merkle tree over SHA-256 with separate hashing for leaves and nodes:
 * leaves get a 0x00 prefix and inner nodes get 0x01, so a leaf hash can never equal a node hash.
 * MerkleLevels keeps every level in memory, with the leaves at level 0 and the root alone at the
 * top, and each append recomputes only the rightmost node of each level. Inclusion proofs read
 * siblings straight from the stored levels. Consistency proofs split ranges at the largest power
 * of two below their size and reuse a stored node whenever a range is an aligned full block.
 */
#include "kavro/core/transparency/merkle_tree.hpp"

#include <openssl/sha.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace kavro::core {

MerkleHash merkle_leaf_hash(std::span<const std::uint8_t> leaf_data) {
  // The log's leaves are 49 bytes: prefix them on the stack and hash in one call.
  std::array<std::uint8_t, 64> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  // A leaf of up to 63 bytes fits in the stack buffer together with its prefix; a 49-byte leaf
  // uses 50 bytes. Anything longer goes to the heap.
  if (leaf_data.size() + 1 > small.size()) {
    large.resize(leaf_data.size() + 1);
    buf = large.data();
  }
  buf[0] = 0x00;
  if (!leaf_data.empty()) std::memcpy(buf + 1, leaf_data.data(), leaf_data.size());
  MerkleHash out{};
  SHA256(buf, leaf_data.size() + 1, out.data());
  return out;
}

MerkleHash merkle_node_hash(const MerkleHash& left, const MerkleHash& right) {
  std::array<std::uint8_t, 65> buf;
  buf[0] = 0x01;
  std::memcpy(buf.data() + 1, left.data(), 32);
  std::memcpy(buf.data() + 33, right.data(), 32);
  MerkleHash out{};
  SHA256(buf.data(), buf.size(), out.data());
  return out;
}

TransparencyError TransparencyError::storage(std::string message) {
  TransparencyError e;
  e.kind = Kind::StorageError;
  e.message = std::move(message);
  return e;
}

TransparencyError TransparencyError::index_out_of_range(std::uint64_t index, std::uint64_t tree_size) {
  TransparencyError e;
  e.kind = Kind::IndexOutOfRange;
  e.index = index;
  e.tree_size = tree_size;
  return e;
}

TransparencyError TransparencyError::invalid_consistency_range(std::uint64_t from, std::uint64_t to,
                                                               std::uint64_t tree_size) {
  TransparencyError e;
  e.kind = Kind::InvalidConsistencyRange;
  e.from = from;
  e.to = to;
  e.tree_size = tree_size;
  return e;
}

std::string TransparencyError::to_string() const {
  switch (kind) {
    case Kind::StorageError: return "transparency storage error: " + message;
    case Kind::IndexOutOfRange: return fmt::format("index {} out of range (tree_size={})", index, tree_size);
    case Kind::InvalidConsistencyRange:
      return fmt::format("invalid consistency-proof range: from={} to={} (tree_size={})", from, to, tree_size);
  }
  return message;
}

void MerkleLevels::append_leaf_hash(const MerkleHash& leaf_hash) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(leaf_hash);
  std::size_t g = levels_[0].size();
  std::size_t i = 1;
  // Only the last node of each level can change: a new leaf either completes a pair (the
  // parent is rehashed) or stands alone (it is promoted unchanged).
  while (g > 1) {
    if (levels_.size() <= i) levels_.emplace_back();
    const auto& below = levels_[i - 1];
    auto& level = levels_[i];
    // Trace for a third leaf: level 0 holds 3 nodes, which is odd, so level 1 is cut to 1 node and
    // leaf 2 is appended, giving [h01, L2]. That level has 2 nodes, which is even, so level 2
    // becomes [hash(h01, L2)]. g is then 1, the loop stops, and three levels remain.
    if (g % 2 == 1) {
      level.resize((g - 1) / 2);
      level.push_back(below.back());
    } else {
      level.resize(g / 2 - 1);
      level.push_back(merkle_node_hash(below[g - 2], below[g - 1]));
    }
    g = level.size();
    ++i;
  }
  levels_.resize(i);
}

MerkleHash MerkleLevels::root() const noexcept {
  if (levels_.empty()) return MerkleHash{};
  return levels_.back().front();
}

std::optional<MerkleHash> MerkleLevels::leaf(std::uint64_t index) const {
  if (index >= size()) return std::nullopt;
  return levels_[0][index];
}

std::vector<MerkleHash> MerkleLevels::leaves() const {
  if (levels_.empty()) return {};
  return levels_[0];
}

Result<InclusionProof, TransparencyError> MerkleLevels::inclusion_proof(std::uint64_t index) const {
  if (index >= size()) return make_err(TransparencyError::index_out_of_range(index, size()));
  InclusionProof proof;
  proof.leaf_index = index;
  proof.leaf_hash = levels_[0][index];
  std::uint64_t g = index;
  // Example with 3 leaves and index 2: leaf 3 does not exist, so level 0 adds nothing. At level 1
  // the node is 1 and its sibling h01 is added with the flag false, because the node is a right
  // child.
  for (std::size_t j = 0; j + 1 < levels_.size(); ++j) {
    const std::uint64_t sibling = g ^ 1u;
    // The last node of an odd level has no sibling: it is promoted, so the path skips a level.
    if (sibling < levels_[j].size()) proof.audit_path.push_back(InclusionStep{g % 2 == 0, levels_[j][sibling]});
    g >>= 1;
  }
  proof.root = root();
  return proof;
}

MerkleHash MerkleLevels::subtree_root(std::uint64_t start, std::uint64_t n) const {
  if (n == 0) return MerkleHash{};
  if (n == 1) return levels_[0][start];
  // An aligned power-of-two block is a complete stored node; for example, n = 4 starting at 4 is
  // node 1 on level 2. Any other range is rebuilt by splitting.
  if (std::has_single_bit(n) && start % n == 0) {
    const auto k = static_cast<std::size_t>(std::countr_zero(n));
    const std::uint64_t pos = start / n;
    if (k < levels_.size() && start + n <= size() && pos < levels_[k].size()) return levels_[k][pos];
  }
  const std::uint64_t m = std::bit_floor(n - 1);  // largest power of two below n
  return merkle_node_hash(subtree_root(start, m), subtree_root(start + m, n - m));
}

// Example from 3 to 4 leaves: 3 exceeds the split point 2, so the right half recurses with
// complete false and emits L2 and then L3, and the left half's root h01 is added last, giving [L2,
// L3, h01]. A range whose size equals the old size and that is still marked complete is the old
// root itself, so it is left out.
void MerkleLevels::consistency_subproof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                                        std::vector<MerkleHash>& out) const {
  if (m == n) {
    if (!complete) out.push_back(subtree_root(start, n));
    return;
  }
  const std::uint64_t k = std::bit_floor(n - 1);
  if (m <= k) {
    consistency_subproof(m, start, k, complete, out);
    out.push_back(subtree_root(start + k, n - k));
  } else {
    consistency_subproof(m - k, start + k, n - k, false, out);
    out.push_back(subtree_root(start, k));
  }
}

Result<ConsistencyProof, TransparencyError> MerkleLevels::consistency_proof(std::uint64_t from,
                                                                            std::uint64_t to) const {
  // from must be at least 1 and to at most the current size. Equal sizes give an empty proof.
  if (from < 1 || from > to || to > size()) {
    return make_err(TransparencyError::invalid_consistency_range(from, to, size()));
  }
  ConsistencyProof proof;
  proof.from = from;
  proof.to = to;
  if (from != to) consistency_subproof(from, 0, to, true, proof.proof);
  return proof;
}

}  // namespace kavro::core
