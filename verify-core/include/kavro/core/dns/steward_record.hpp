// The steward key as the registry publishes it in the "_kavro-verify.<zone>" TXT record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core {

// One steward-key observation. A record made by the parser always has 32-byte keys.
struct StewardRecord {
  std::string version;
  std::vector<std::uint8_t> ed25519_key;
  std::vector<std::uint8_t> pqc_fingerprint;
  std::uint64_t revision = 0;
  std::int64_t timestamp = 0;
};

// Reads "v=kavro2 key=ed25519:<base64> pqc_fp=sha256:<hex> rev=<u64> ts=<i64>" (tokens split at
// Unicode white space, in any order, the last occurrence of a name winning, other names ignored).
// Every failure is a DnsError; fields are checked in the order v, key, pqc_fp, rev, ts.
Result<StewardRecord, VerifyError> parse_steward_txt_record(std::string_view text);

}  // namespace kavro::core
