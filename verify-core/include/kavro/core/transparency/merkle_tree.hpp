// The RFC 6962 Merkle tree of the transparency log, kept level by level.
//
// Level 0 holds the leaf hashes; level i+1 holds the hash of each complete pair of level i,
// followed by level i's last node unchanged when level i has an odd count. That promotion
// gives exactly the left-balanced tree of RFC 6962, and because every node is stored the
// root is one read, an inclusion proof one read per level, and an append rehashes only the
// last node of each level.
//
// This type is not synchronised; MemoryTransparencyLog puts it behind its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::core {

using MerkleHash = std::array<std::uint8_t, 32>;

// SHA-256(0x00 || data): the hash of one leaf.
MerkleHash merkle_leaf_hash(std::span<const std::uint8_t> leaf_data);
// SHA-256(0x01 || left || right): the hash of an inner node.
MerkleHash merkle_node_hash(const MerkleHash& left, const MerkleHash& right);

struct TransparencyError {
  enum class Kind : std::uint8_t { StorageError, IndexOutOfRange, InvalidConsistencyRange };
  Kind kind = Kind::StorageError;
  std::string message;          // StorageError
  std::uint64_t index = 0;      // IndexOutOfRange
  std::uint64_t from = 0;       // InvalidConsistencyRange
  std::uint64_t to = 0;         // InvalidConsistencyRange
  std::uint64_t tree_size = 0;  // IndexOutOfRange, InvalidConsistencyRange

  static TransparencyError storage(std::string message);
  static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
  static TransparencyError invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size);

  std::string to_string() const;
};

struct InclusionStep {
  bool sibling_is_right = false;
  MerkleHash sibling{};
};

struct InclusionProof {
  std::uint64_t leaf_index = 0;
  MerkleHash leaf_hash{};
  std::vector<InclusionStep> audit_path;  // from the leaf level upward
  MerkleHash root{};
};

struct ConsistencyProof {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<MerkleHash> proof;  // RFC 6962 SUBPROOF order
};

class MerkleLevels {
 public:
  // Adds a leaf hash at the end. Strong exception guarantee is not given: an allocation
  // failure part way leaves the upper levels stale, which is why the log poisons its lock.
  void append_leaf_hash(const MerkleHash& leaf_hash);

  std::uint64_t size() const noexcept { return levels_.empty() ? 0 : levels_.front().size(); }
  // 32 zero bytes for an empty tree: the empty log reports a zero root, not SHA-256("").
  MerkleHash root() const noexcept;
  std::optional<MerkleHash> leaf(std::uint64_t index) const;
  std::vector<MerkleHash> leaves() const;
  const std::vector<std::vector<MerkleHash>>& levels() const noexcept { return levels_; }

  Result<InclusionProof, TransparencyError> inclusion_proof(std::uint64_t index) const;
  Result<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from, std::uint64_t to) const;

  // Root of the n leaves starting at `start` (MTH of that range), reusing a stored node when
  // the range is an aligned, complete power-of-two block. The range must lie inside the tree.
  MerkleHash subtree_root(std::uint64_t start, std::uint64_t n) const;

 private:
  void consistency_subproof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                            std::vector<MerkleHash>& out) const;

  std::vector<std::vector<MerkleHash>> levels_;
};

}  // namespace kavro::core
