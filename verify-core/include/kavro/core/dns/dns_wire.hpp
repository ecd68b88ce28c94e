// DNS wire messages for the DNS-over-HTTPS transport: the TXT query we send and the answer we
// read back. Encoding and decoding only; the bytes travel over HTTPS elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::core::dns {

// DNS response codes that the lookup tells apart.
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;

// The largest answer body read from a DNS service, DNS JSON or DNS over HTTPS. A steward TXT
// answer is a few hundred bytes and a DNS message at most 64 KiB; anything larger is refused as
// it arrives, so a third-party service cannot make the lookup buffer or decode megabytes.
inline constexpr std::size_t kDnsAnswerMaxBodyBytes = 64u * 1024u;

// A query for the TXT records of `name` (class IN, recursion desired, the given id; DNS over
// HTTPS uses id 0 so that answers can be cached). Fails with a text for a name DNS cannot carry.
Result<std::vector<std::uint8_t>, std::string> encode_txt_query(std::string_view name, std::uint16_t id = 0);

struct TxtAnswer {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  bool truncated = false;
  std::size_t answer_count = 0;  // records of any type in the answer section
  std::uint32_t min_ttl = 0;     // smallest TTL of the answer records (0 when there are none)
  // The TXT records of the answer section in order, each its character-strings as raw bytes.
  std::vector<std::vector<std::string>> txt_records;
};

// Reads a whole response message. Fails with a text when the bytes are not a DNS message or
// the message is not a response.
Result<TxtAnswer, std::string> decode_txt_answer(std::span<const std::uint8_t> message);

// The record text: every character-string of every TXT record, in answer order, joined with
// nothing between them; a string that is not valid UTF-8 is left out whole.
std::string join_txt_record_text(const TxtAnswer& answer);

bool is_valid_utf8(std::string_view s);

}  // namespace kavro::core::dns
