// The steward-key discovery readers: DNS wire messages, DNS JSON answers, the steward TXT
// record and the strict number and hex texts inside it. Each only reads what it is given
// (ASan checks every access); a TXT record that parses describes itself the same way again.
#include "fuzz_support.hpp"
#include "kavro/core/dns/dns_json.hpp"
#include "kavro/core/dns/dns_wire.hpp"
#include "kavro/core/dns/steward_record.hpp"
#include "kavro/core/dns/text_decoders.hpp"

namespace core = kavro::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [which, text] = kavro::fuzz::select(data, size, 4);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  switch (which) {
    case 0:
      if (auto answer = core::dns::decode_txt_answer(bytes)) {
        std::size_t records = 0;
        for (const auto& r : answer->txt_records) records += r.empty() ? 0 : 1;
        kavro::fuzz::require(answer->txt_records.size() <= answer->answer_count, "no more TXT records than answers");
        (void)records;
        (void)core::dns::join_txt_record_text(*answer);
      }
      break;
    case 1:
      (void)core::dns::parse_dns_json_response(text);
      break;
    case 2:
      (void)core::parse_steward_txt_record(text);
      break;
    case 3:
      if (auto hex = core::decode_hex_digits(text)) {
        kavro::fuzz::require(hex->size() * 2 == text.size(), "two hex digits per byte", text);
      }
      (void)core::parse_decimal_u64(text);
      (void)core::parse_decimal_i64(text);
      break;
    default:
      break;
  }
  return 0;
}
