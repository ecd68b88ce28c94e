/*
 * Keeps a transparency log in memory as three separately locked parts: the entry list, the
 * MerkleLevels tree of leaf hashes, and the latest signed tree head. An append turns the entry
 * into a fixed-layout leaf and hashes it before taking any lock, then holds the entries and levels
 * write locks together, in that order, so an entry and its leaf hash land at the same position.
 * Every other method takes one lock only. A lock that comes back poisoned becomes a storage error
 * naming that lock. Size, hashes, root and proofs are answered from the tree, not from the entry
 * list.
 */
#include <cstring>
#include <new>

#include "kavro/core/transparency/transparency_log.hpp"

namespace kavro::core {
namespace {

TransparencyError entries_poisoned() { return TransparencyError::storage("entries lock poisoned"); }
TransparencyError levels_poisoned() { return TransparencyError::storage("levels lock poisoned"); }
TransparencyError sth_poisoned() { return TransparencyError::storage("sth lock poisoned"); }

// Little-endian: 0x0102 is written as the bytes 02 01 followed by six zeros.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Layout: index in bytes 0–7 and timestamp in bytes 8–15, both little-endian, status at byte 16,
// and the previous hash copied in from byte 17 on.
std::array<std::uint8_t, kTransparencyLeafSize> serialize_transparency_leaf(const TransparencyLogEntry& entry) {
  std::array<std::uint8_t, kTransparencyLeafSize> leaf{};
  put_le64(leaf.data(), entry.index);
  put_le64(leaf.data() + 8, static_cast<std::uint64_t>(entry.timestamp));
  // Offset by one so that no status encodes as a zero byte.
  leaf[16] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(entry.consensus_status) + 1);
  std::memcpy(leaf.data() + 17, entry.previous_hash.data(), entry.previous_hash.size());
  return leaf;
}

MerkleHash transparency_leaf_hash(const TransparencyLogEntry& entry) {
  return merkle_leaf_hash(serialize_transparency_leaf(entry));
}

Result<std::uint64_t, TransparencyError> MemoryTransparencyLog::append(TransparencyLogEntry entry) {
  const MerkleHash leaf = transparency_leaf_hash(entry);
  try {
    auto entries = entries_.write();
    if (!entries) return make_err(entries_poisoned());
    auto levels = levels_.write();
    if (!levels) return make_err(levels_poisoned());
    // The new entry's index is the count before the push, so the first append returns 0.
    const std::uint64_t position = (*entries)->size();
    (*entries)->push_back(std::move(entry));
    (*levels)->append_leaf_hash(leaf);
    return position;
  } catch (const std::bad_alloc&) {
    // The guards have marked both locks poisoned on the way out: the entry list and the tree
    // may no longer agree, so no later operation trusts them.
    return make_err(TransparencyError::storage("out of memory while appending"));
  }
}

Result<std::optional<TransparencyLogEntry>, TransparencyError> MemoryTransparencyLog::get_entry(
    std::uint64_t index) const {
  auto entries = entries_.read();
  if (!entries) return make_err(entries_poisoned());
  // An index past the end is not an error here; it yields an empty optional.
  if (index >= (*entries)->size()) return std::optional<TransparencyLogEntry>();
  return std::optional<TransparencyLogEntry>((**entries)[index]);
}

Result<std::optional<MerkleHash>, TransparencyError> MemoryTransparencyLog::leaf_hash(std::uint64_t index) const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  // An index past the end yields an empty optional from MerkleLevels::leaf rather than an error.
  return (*levels)->leaf(index);
}

Result<std::uint64_t, TransparencyError> MemoryTransparencyLog::size() const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  // Counts leaf hashes. This equals the entry count because append pushes to both lists while
  // holding both locks.
  return (*levels)->size();
}

Result<std::optional<SignedTreeHead>, TransparencyError> MemoryTransparencyLog::latest_sth() const {
  auto sth = sth_.read();
  if (!sth) return make_err(sth_poisoned());
  return **sth;
}

Result<void, TransparencyError> MemoryTransparencyLog::set_sth(const SignedTreeHead& sth) {
  SignedTreeHead copy = sth;  // copied before locking, so the write section cannot fail
  auto slot = sth_.write();
  if (!slot) return make_err(sth_poisoned());
  **slot = std::move(copy);
  return {};
}

Result<std::vector<MerkleHash>, TransparencyError> MemoryTransparencyLog::leaf_hashes() const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  return (*levels)->leaves();
}

Result<MerkleHash, TransparencyError> MemoryTransparencyLog::root() const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  return (*levels)->root();
}

Result<InclusionProof, TransparencyError> MemoryTransparencyLog::inclusion_proof(std::uint64_t index) const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  return (*levels)->inclusion_proof(index);
}

Result<ConsistencyProof, TransparencyError> MemoryTransparencyLog::consistency_proof(std::uint64_t from,
                                                                                     std::uint64_t to) const {
  auto levels = levels_.read();
  if (!levels) return make_err(levels_poisoned());
  return (*levels)->consistency_proof(from, to);
}

}  // namespace kavro::core
