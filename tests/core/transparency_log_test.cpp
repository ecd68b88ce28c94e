/*
 * Checks the incremental Merkle level store and the in-memory transparency log against the RFC
 * 6962 recursive definitions, the certificate-transparency reference vectors and fixed error
 * texts. The rfc6962 helpers recompute roots, audit paths and consistency proofs straight from a
 * leaf list, so MerkleLevels can be compared at every size; tree_of builds a tree from a prefix of
 * that list. A test peer poisons each of the log's three locks, so the tests can show which
 * operations depend on which lock. The last test appends from four threads and checks that stored
 * entries and tree leaves stay in the same order.
 */
#include "kavro/core/transparency/transparency_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "kavro/common/hex.hpp"

namespace kavro::core {

// Reaches into the log's locks to reproduce a writer that died part way.
struct MemoryTransparencyLogTestPeer {
  // The guard is still alive when the exception leaves the block, so the lock is released during
  // unwinding. The tests below expect the lock to report itself poisoned after this call.
  template <class T>
  static void poison(PoisonableRwLock<T>& lock) {
    try {
      auto guard = lock.write();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
  }
  // One helper per lock, so a test can show that only the operations using that lock start
  // failing.
  static void poison_entries(MemoryTransparencyLog& log) { poison(log.entries_); }
  static void poison_levels(MemoryTransparencyLog& log) { poison(log.levels_); }
  static void poison_sth(MemoryTransparencyLog& log) { poison(log.sth_); }
};

namespace {

std::string hex(const MerkleHash& h) { return to_hex(h); }

// Only called with literal hex from this file, so value() is taken without a check.
std::vector<std::uint8_t> bytes(std::string_view hex_text) { return from_hex(hex_text).value(); }

// RFC 6962 section 2.1 written as the RFC states it: recursive, O(n) per call. It is the
// oracle the stored-level tree must agree with.
namespace rfc6962 {

// Largest power of two strictly below n, the k of the RFC split. For n=5 k goes 1, 2, 4 and stops
// because 8 is not below 5; for n=8 it also returns 4. Callers only pass n of at least 2.
std::uint64_t split(std::uint64_t n) {
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// Root of the n leaf hashes starting at index lo. An empty range gives a value-initialised hash,
// and a single leaf is returned as it is because d already holds leaf hashes.
MerkleHash mth(const std::vector<MerkleHash>& d, std::uint64_t lo, std::uint64_t n) {
  if (n == 0) return MerkleHash{};
  if (n == 1) return d[lo];
  const std::uint64_t k = split(n);
  return merkle_node_hash(mth(d, lo, k), mth(d, lo + k, n - k));
}

// Audit path for leaf m, counted from lo, inside the subtree of n leaves. Each sibling is pushed
// after the recursive call, so the nearest sibling comes first. Example: m=2, n=3 gives k=2; the
// right half of one leaf adds nothing, then mth(d, 0, 2) is pushed.
void path(const std::vector<MerkleHash>& d, std::uint64_t m, std::uint64_t lo, std::uint64_t n,
          std::vector<MerkleHash>& out) {
  if (n <= 1) return;
  const std::uint64_t k = split(n);
  if (m < k) {
    path(d, m, lo, k, out);
    out.push_back(mth(d, lo + k, n - k));
  } else {
    path(d, m - k, lo + k, n - k, out);
    out.push_back(mth(d, lo, k));
  }
}

// SUBPROOF(m, D[lo..lo+n), b). b true means this subtree's root is the old root itself, so it is
// left out; a right-side descent passes false. Trace for m=3, n=7: leaves[2], then leaves[3], then
// node(l0,l1), then the root of leaves 4..6, which is exactly what the seven-leaf test expects.
void subproof(const std::vector<MerkleHash>& d, std::uint64_t m, std::uint64_t lo, std::uint64_t n, bool b,
              std::vector<MerkleHash>& out) {
  if (m == n) {
    if (!b) out.push_back(mth(d, lo, n));
    return;
  }
  const std::uint64_t k = split(n);
  if (m <= k) {
    subproof(d, m, lo, k, b, out);
    out.push_back(mth(d, lo + k, n - k));
  } else {
    subproof(d, m - k, lo + k, n - k, false, out);
    out.push_back(mth(d, lo, k));
  }
}

}  // namespace rfc6962

// The leaf inputs of the certificate-transparency reference test data.
std::vector<MerkleHash> ct_leaf_hashes() {
  std::vector<MerkleHash> out;
  // Order matters: kRoots[n-1] and every proof vector assume leaf i comes from the i-th literal.
  for (const char* h : {"", "00", "10", "2021", "3031", "40414243", "5051525354555657",
                        "606162636465666768696a6b6c6d6e6f"}) {
    out.push_back(merkle_leaf_hash(bytes(h)));
  }
  return out;
}

// Appends the first n leaves one by one; n must not exceed leaves.size().
MerkleLevels tree_of(const std::vector<MerkleHash>& leaves, std::size_t n) {
  MerkleLevels t;
  for (std::size_t i = 0; i < n; ++i) t.append_leaf_hash(leaves[i]);
  return t;
}

// Drops the side flags so a path can be compared with the oracle, which yields hashes only.
std::vector<MerkleHash> path_hashes(const InclusionProof& p) {
  std::vector<MerkleHash> out;
  for (const auto& s : p.audit_path) out.push_back(s.sibling);
  return out;
}

TEST(MerkleTree, ReproducesReferenceRootsForSizesOneToEight) {
  static const char* const kRoots[] = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
  };
  const auto leaves = ct_leaf_hashes();
  MerkleLevels t;
  for (std::size_t n = 1; n <= 8; ++n) {
    t.append_leaf_hash(leaves[n - 1]);
    // The root is checked after every single append, so each intermediate size of the incremental
    // update is covered, not only the final tree.
    EXPECT_EQ(hex(t.root()), kRoots[n - 1]) << "size " << n;
    // Also ties the reference vectors to the oracle, which the 48-leaf test then relies on.
    EXPECT_EQ(t.root(), rfc6962::mth(leaves, 0, n)) << "size " << n;
  }
}

TEST(MerkleTree, ReproducesReferenceProofs) {
  const auto leaves = ct_leaf_hashes();
  struct Case {
    // For inclusion cases leaf is the leaf index; the consistency cases reuse it as the old tree
    // size.
    std::uint64_t leaf, size;
    std::vector<const char*> path;
  };
  const Case inclusion[] = {
      {0, 8,
       {"96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "6b47aaf29ee3c2af9af889bc1fb9254dabd31177f16232dd6aab035ca39bf6e4"}},
      {5, 8,
       {"bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b",
        "ca854ea128ed050b41b35ffc1b87b8eb2bde461e9e3b5596ece6b9d5975a0ae0",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7"}},
      {2, 3, {"fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125"}},
      {1, 5,
       {"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b"}},
      {0, 1, {}},
  };
  for (const auto& c : inclusion) {
    const auto t = tree_of(leaves, c.size);
    auto p = t.inclusion_proof(c.leaf);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const auto& h : path_hashes(*p)) got.push_back(hex(h));
    EXPECT_EQ(got, std::vector<std::string>(c.path.begin(), c.path.end())) << c.leaf << "/" << c.size;
  }
  const Case consistency[] = {
      {1, 8,
       {"96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "6b47aaf29ee3c2af9af889bc1fb9254dabd31177f16232dd6aab035ca39bf6e4"}},
      {6, 8,
       {"0ebc5d3437fbe2db158b9f126a1d118e308181031d0a949f8dededebc558ef6a",
        "ca854ea128ed050b41b35ffc1b87b8eb2bde461e9e3b5596ece6b9d5975a0ae0",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7"}},
      {2, 5,
       {"5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b"}},
      {8, 8, {}},
  };
  const auto t = tree_of(leaves, 8);
  for (const auto& c : consistency) {
    const auto sized = tree_of(leaves, c.size);
    // Each proof comes from a tree of exactly the new size, as the reference data was produced.
    auto p = sized.consistency_proof(c.leaf, c.size);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const auto& h : p->proof) got.push_back(hex(h));
    EXPECT_EQ(got, std::vector<std::string>(c.path.begin(), c.path.end())) << c.leaf << "->" << c.size;
  }
}

// Every size up to 48 against the recursive oracle: roots after each append, every inclusion
// path with its side flags, and every consistency proof (within one tree and against the
// proof the larger tree gives for an older size).
TEST(MerkleTree, AgreesWithRecursiveDefinitionAtEverySize) {
  std::vector<MerkleHash> leaves;
  for (int i = 0; i < 48; ++i) {
    // The index as first byte makes every leaf input different.
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(i), 0x5a};
    leaves.push_back(merkle_leaf_hash(b));
  }
  MerkleLevels t;
  // Sizes up to 48 cross the power-of-two boundaries 2, 4, 8, 16 and 32 and include many odd
  // sizes.
  for (std::uint64_t n = 1; n <= leaves.size(); ++n) {
    t.append_leaf_hash(leaves[n - 1]);
    ASSERT_EQ(t.root(), rfc6962::mth(leaves, 0, n)) << n;
    ASSERT_EQ(t.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto p = t.inclusion_proof(i);
      ASSERT_TRUE(p.ok());
      std::vector<MerkleHash> want;
      rfc6962::path(leaves, i, 0, n, want);
      ASSERT_EQ(path_hashes(*p), want) << i << "/" << n;
      // Folding the path with its flags must give the root.
      MerkleHash acc = p->leaf_hash;
      // sibling_is_right puts the sibling on the right of the running hash, otherwise on the left.
      for (const auto& s : p->audit_path) acc = s.sibling_is_right ? merkle_node_hash(acc, s.sibling)
                                                                   : merkle_node_hash(s.sibling, acc);
      ASSERT_EQ(acc, p->root);
    }
    // to runs up to the current size n, so proofs for older sizes are taken from a larger tree.
    for (std::uint64_t m = 1; m <= n; ++m) {
      for (std::uint64_t to = m; to <= n; ++to) {
        auto p = t.consistency_proof(m, to);
        ASSERT_TRUE(p.ok());
        std::vector<MerkleHash> want;
        // The oracle starts with b true, so the old root itself never appears in the expected
        // proof; m equal to to expects an empty proof.
        if (m != to) rfc6962::subproof(leaves, m, 0, to, true, want);
        ASSERT_EQ(p->proof, want) << m << "->" << to << " in " << n;
      }
    }
  }
}

TEST(MerkleTree, PromotesTheUnpairedNodeOfAnOddLevel) {
  const auto leaves = ct_leaf_hashes();
  // With three leaves, level 1 holds the hash of leaves 0 and 1 plus leaf 2 carried up unchanged,
  // not paired with a copy of itself.
  const auto t = tree_of(leaves, 3);
  ASSERT_EQ(t.levels().size(), 3u);
  EXPECT_EQ(t.levels()[1], (std::vector<MerkleHash>{merkle_node_hash(leaves[0], leaves[1]), leaves[2]}));
  EXPECT_EQ(t.root(), merkle_node_hash(t.levels()[1][0], leaves[2]));
  auto p = t.inclusion_proof(2);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->audit_path.size(), 1u);
  // The carried-up leaf's only sibling sits on its left.
  EXPECT_FALSE(p->audit_path[0].sibling_is_right);
  EXPECT_EQ(p->audit_path[0].sibling, merkle_node_hash(leaves[0], leaves[1]));

  const auto seven = tree_of(leaves, 7);
  // Leaf 4 of 7: paired with leaf 5 on the right, then with carried-up leaf 6 on the right, then
  // with the root of leaves 0..3 on the left.
  auto p4 = seven.inclusion_proof(4);
  ASSERT_TRUE(p4.ok());
  ASSERT_EQ(p4->audit_path.size(), 3u);
  EXPECT_TRUE(p4->audit_path[0].sibling_is_right);
  EXPECT_EQ(p4->audit_path[0].sibling, leaves[5]);
  EXPECT_TRUE(p4->audit_path[1].sibling_is_right);
  EXPECT_EQ(p4->audit_path[1].sibling, leaves[6]);
  EXPECT_FALSE(p4->audit_path[2].sibling_is_right);
  EXPECT_EQ(p4->audit_path[2].sibling, rfc6962::mth(leaves, 0, 4));

  // Matches the subproof trace above: two single leaves, the pair node, then the root of leaves
  // 4..6.
  auto c = seven.consistency_proof(3, 7);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->proof, (std::vector<MerkleHash>{leaves[2], leaves[3], merkle_node_hash(leaves[0], leaves[1]),
                                               merkle_node_hash(merkle_node_hash(leaves[4], leaves[5]), leaves[6])}));
}

// merkle_root is left default; previous_hash is filled with one repeated byte so leaves differ by
// that byte.
TransparencyLogEntry entry(std::uint64_t index, std::int64_t ts, ValidationStatus st, std::uint8_t prev_fill) {
  TransparencyLogEntry e;
  e.index = index;
  e.timestamp = ts;
  e.consensus_status = st;
  e.previous_hash.fill(prev_fill);
  return e;
}

// Reads on an empty log succeed with empty or absent values, while both proofs fail with texts
// that carry tree_size=0; from=1 is already past an empty tree.
TEST(TransparencyLog, EmptyLogAnswersWithZeroRootAndFixedErrors) {
  MemoryTransparencyLog log;
  EXPECT_EQ(*log.size(), 0u);
  EXPECT_EQ(hex(*log.root()), std::string(64, '0'));
  EXPECT_TRUE(log.leaf_hashes()->empty());
  EXPECT_FALSE(log.get_entry(0)->has_value());
  EXPECT_FALSE(log.leaf_hash(0)->has_value());
  EXPECT_FALSE(log.latest_sth()->has_value());
  EXPECT_EQ(log.inclusion_proof(0).error().to_string(), "index 0 out of range (tree_size=0)");
  EXPECT_EQ(log.consistency_proof(1, 1).error().to_string(),
            "invalid consistency-proof range: from=1 to=1 (tree_size=0)");
}

TEST(TransparencyLog, LeavesFollowTheFixedLayout) {
  auto a = entry(0, 0, ValidationStatus::AllSourcesAgree, 0x00);
  auto b = entry(1, -1, ValidationStatus::ValidationError, 0xff);
  // Expected bytes: index and timestamp as 8 bytes each, index 1 written as 01 then seven zero
  // bytes, one status byte, then the 32-byte previous hash: 8+8+1+32 = 49.
  EXPECT_EQ(serialize_transparency_leaf(b).size(), 49u);
  EXPECT_EQ(to_hex(serialize_transparency_leaf(b)),
            "0100000000000000" "ffffffffffffffff" "05" + std::string(64, 'f'));
  EXPECT_EQ(hex(transparency_leaf_hash(a)), "02ca309e63d1f8a5c4fde6e058a2e4af94b6d72b86009ae3b34b5f5de8f2f3aa");
  EXPECT_EQ(hex(transparency_leaf_hash(b)), "8b07ba3199374b367d3d416a27f4d7005d4c0fd1115da25d2ecac07d1051867b");
  // merkle_root is not part of the leaf bytes, so changing it keeps the leaf hash.
  auto a_other_root = a;
  a_other_root.merkle_root.fill(0x42);
  EXPECT_EQ(transparency_leaf_hash(a_other_root), transparency_leaf_hash(a));

  MemoryTransparencyLog log;
  EXPECT_EQ(*log.append(a), 0u);
  // A one-leaf log's root is the leaf hash, and its inclusion path is empty.
  EXPECT_EQ(hex(*log.root()), hex(transparency_leaf_hash(a)));
  EXPECT_TRUE(log.inclusion_proof(0)->audit_path.empty());
  EXPECT_EQ(*log.append(b), 1u);
  EXPECT_EQ(hex(*log.root()), "2b7e4f2650ba8ca2b262f80332dca8ceedab0882d850e97896d9447437637cb7");
}

TEST(TransparencyLog, PositionIsTheCountOfEarlierEntriesWhateverTheEntrySays) {
  MemoryTransparencyLog log;
  std::vector<TransparencyLogEntry> added;
  for (std::uint64_t i = 0; i < 5; ++i) {
    // The index field 1000+i is stored as given, while append returns the count of earlier
    // entries.
    added.push_back(entry(1000 + i, static_cast<std::int64_t>(i), ValidationStatus::PartialAgreement, 7));
    EXPECT_EQ(*log.append(added.back()), i);
  }
  EXPECT_EQ(*log.size(), 5u);
  auto third = log.get_entry(3);
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ((*third)->index, 1003u);
  EXPECT_EQ(**log.leaf_hash(3), transparency_leaf_hash(added[3]));
  EXPECT_EQ(log.leaf_hashes()->size(), 5u);
  EXPECT_FALSE(log.get_entry(5)->has_value());
  EXPECT_EQ(log.inclusion_proof(5).error().to_string(), "index 5 out of range (tree_size=5)");
  // from=0 is refused; so are from above to and to above the size, while from equal to to equal to
  // the size gives an empty proof.
  EXPECT_EQ(log.consistency_proof(0, 3).error().to_string(),
            "invalid consistency-proof range: from=0 to=3 (tree_size=5)");
  EXPECT_EQ(log.consistency_proof(4, 3).error().kind, TransparencyError::Kind::InvalidConsistencyRange);
  EXPECT_EQ(log.consistency_proof(2, 6).error().kind, TransparencyError::Kind::InvalidConsistencyRange);
  EXPECT_TRUE(log.consistency_proof(5, 5)->proof.empty());
}

TEST(TransparencyLog, StoresACopyOfTheSignedTreeHead) {
  MemoryTransparencyLog log;
  SignedTreeHead sth;
  sth.log_id = "log-a";
  sth.tree_size = 3;
  sth.cosignatures.push_back({"witness", TreeHeadSignature{"k", "ed25519", "pk", "sig", 1, 4, 7, 2}});
  ASSERT_TRUE(log.set_sth(sth).ok());
  // Changing the caller's object after set_sth must not reach the stored copy.
  sth.log_id = "changed after storing";
  auto got = log.latest_sth();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->log_id, "log-a");
  EXPECT_EQ((*got)->cosignatures.at(0).second.key_revision, 2u);
  sth.log_id = "log-b";
  // A later set_sth replaces the stored head.
  ASSERT_TRUE(log.set_sth(sth).ok());
  EXPECT_EQ((*log.latest_sth())->log_id, "log-b");
}

TEST(TransparencyLog, PoisonedLocksRefuseTheirOperationsWithFixedTexts) {
  {
    // Each block uses a fresh log and poisons one lock; the other two locks must keep working.
    MemoryTransparencyLog log;
    ASSERT_TRUE(log.append(entry(0, 0, ValidationStatus::AllSourcesAgree, 1)).ok());
    MemoryTransparencyLogTestPeer::poison_levels(log);
    const std::string want = "transparency storage error: levels lock poisoned";
    EXPECT_EQ(log.size().error().to_string(), want);
    EXPECT_EQ(log.root().error().to_string(), want);
    EXPECT_EQ(log.leaf_hash(0).error().to_string(), want);
    EXPECT_EQ(log.leaf_hashes().error().to_string(), want);
    EXPECT_EQ(log.inclusion_proof(0).error().to_string(), want);
    EXPECT_EQ(log.consistency_proof(1, 1).error().to_string(), want);
    EXPECT_EQ(log.append(entry(1, 0, ValidationStatus::AllSourcesAgree, 1)).error().to_string(), want);
    // The failed append left the entry list as it was, and entries are still readable.
    EXPECT_TRUE(log.get_entry(0)->has_value());
    EXPECT_FALSE(log.get_entry(1)->has_value());
    // The sth lock is untouched, so storing a head still succeeds.
    EXPECT_TRUE(log.set_sth(SignedTreeHead{}).ok());
  }
  {
    MemoryTransparencyLog log;
    MemoryTransparencyLogTestPeer::poison_entries(log);
    const std::string want = "transparency storage error: entries lock poisoned";
    EXPECT_EQ(log.get_entry(0).error().to_string(), want);
    EXPECT_EQ(log.append(entry(0, 0, ValidationStatus::AllSourcesAgree, 1)).error().to_string(), want);
    // size is answered from the levels, not the entries lock, so it still reads 0.
    EXPECT_EQ(*log.size(), 0u);
  }
  {
    MemoryTransparencyLog log;
    MemoryTransparencyLogTestPeer::poison_sth(log);
    const std::string want = "transparency storage error: sth lock poisoned";
    EXPECT_EQ(log.latest_sth().error().to_string(), want);
    EXPECT_EQ(log.set_sth(SignedTreeHead{}).error().to_string(), want);
    // Poisoning the sth lock does not reach the tree.
    EXPECT_EQ(*log.size(), 0u);
  }
}

TEST(TransparencyLog, ConcurrentAppendsKeepEntriesAndTreeInStep) {
  MemoryTransparencyLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // ASSERT inside the lambda only returns from the lambda, ending that thread's loop early.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(log.append(entry(static_cast<std::uint64_t>(t * 1000 + i), i, ValidationStatus::SourcesDisagree,
                                     static_cast<std::uint8_t>(t)))
                        .ok());
        // Root reads between appends make readers and writers contend for the levels lock.
        ASSERT_TRUE(log.root().ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(*log.size(), 800u);
  std::vector<MerkleHash> want;
  // Expected leaves are rebuilt from the stored entries in position order, because thread
  // interleaving makes the order unpredictable; equality shows each entry and its leaf got the
  // same position.
  for (std::uint64_t i = 0; i < 800; ++i) want.push_back(transparency_leaf_hash(**log.get_entry(i)));
  EXPECT_EQ(*log.leaf_hashes(), want);
  EXPECT_EQ(*log.root(), rfc6962::mth(want, 0, want.size()));
}

}  // namespace
}  // namespace kavro::core
