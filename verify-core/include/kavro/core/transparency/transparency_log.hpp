// The engine's append-only transparency log: entries, their RFC 6962 Merkle tree and at most
// one signed tree head, each behind its own read-write lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/poisonable_rw_lock.hpp"
#include "kavro/core/transparency/merkle_tree.hpp"
#include "kavro/core/validation/validation_status.hpp"

namespace kavro::core {

struct TransparencyLogEntry {
  std::uint64_t index = 0;  // assigned by the appender; the log neither sets nor checks it
  std::int64_t timestamp = 0;
  ValidationStatus consensus_status = ValidationStatus::AllSourcesAgree;
  MerkleHash previous_hash{};
  MerkleHash merkle_root{};  // recorded with the entry, not hashed into its leaf
};

inline constexpr std::size_t kTransparencyLeafSize = 49;

// index (u64 LE) || timestamp (i64 LE, two's complement) || status ordinal + 1 || previous_hash.
std::array<std::uint8_t, kTransparencyLeafSize> serialize_transparency_leaf(const TransparencyLogEntry& entry);
MerkleHash transparency_leaf_hash(const TransparencyLogEntry& entry);

// A signature over a tree head. The log stores and copies these and never reads them.
struct TreeHeadSignature {
  std::string key_id;
  std::string algorithm;
  std::string public_key;
  std::string signature;
  std::uint8_t version = 0;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t signature_algorithm = 0;
  std::uint32_t key_revision = 0;
};

struct SignedTreeHead {
  std::string log_id;
  TreeHeadSignature signature;
  std::vector<std::pair<std::string, TreeHeadSignature>> cosignatures;
  std::uint64_t tree_size = 0;
  MerkleHash root_hash{};
  std::uint64_t timestamp = 0;
  std::uint64_t revision = 0;
};

class TransparencyLog {
 public:
  virtual ~TransparencyLog() = default;

  // Returns the position of the new entry: the number of entries before it.
  virtual Result<std::uint64_t, TransparencyError> append(TransparencyLogEntry entry) = 0;
  virtual Result<std::optional<TransparencyLogEntry>, TransparencyError> get_entry(std::uint64_t index) const = 0;
  virtual Result<std::optional<MerkleHash>, TransparencyError> leaf_hash(std::uint64_t index) const = 0;
  virtual Result<std::uint64_t, TransparencyError> size() const = 0;
  virtual Result<std::optional<SignedTreeHead>, TransparencyError> latest_sth() const = 0;
  virtual Result<void, TransparencyError> set_sth(const SignedTreeHead& sth) = 0;
  virtual Result<std::vector<MerkleHash>, TransparencyError> leaf_hashes() const = 0;
  virtual Result<MerkleHash, TransparencyError> root() const = 0;
  virtual Result<InclusionProof, TransparencyError> inclusion_proof(std::uint64_t index) const = 0;
  virtual Result<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from,
                                                                        std::uint64_t to) const = 0;
};

// The in-memory log. Locks are always taken entries before levels; the tree-head slot is
// never held together with another lock. Each query takes one lock, so two queries may see
// different sizes when an append runs between them.
class MemoryTransparencyLog final : public TransparencyLog {
 public:
  MemoryTransparencyLog() = default;

  Result<std::uint64_t, TransparencyError> append(TransparencyLogEntry entry) override;
  Result<std::optional<TransparencyLogEntry>, TransparencyError> get_entry(std::uint64_t index) const override;
  Result<std::optional<MerkleHash>, TransparencyError> leaf_hash(std::uint64_t index) const override;
  Result<std::uint64_t, TransparencyError> size() const override;
  Result<std::optional<SignedTreeHead>, TransparencyError> latest_sth() const override;
  Result<void, TransparencyError> set_sth(const SignedTreeHead& sth) override;
  Result<std::vector<MerkleHash>, TransparencyError> leaf_hashes() const override;
  Result<MerkleHash, TransparencyError> root() const override;
  Result<InclusionProof, TransparencyError> inclusion_proof(std::uint64_t index) const override;
  Result<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from, std::uint64_t to) const override;

 private:
  friend struct MemoryTransparencyLogTestPeer;

  PoisonableRwLock<std::vector<TransparencyLogEntry>> entries_;
  PoisonableRwLock<MerkleLevels> levels_;
  PoisonableRwLock<std::optional<SignedTreeHead>> sth_;
};

}  // namespace kavro::core
