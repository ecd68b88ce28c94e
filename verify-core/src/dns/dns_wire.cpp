/*
 * Encodes DNS TXT queries and decodes DNS responses in wire format with ldns, and checks text for
 * valid UTF-8. encode_txt_query turns a name into a recursion-desired IN TXT query with the given
 * id. decode_txt_answer parses a response into a TxtAnswer holding its id, response code,
 * truncation flag, record count, smallest TTL and the character-strings of each TXT record.
 * join_txt_record_text concatenates those strings. Each ldns object is held by a unique_ptr with
 * the matching free, so early returns release it.
 */
#include "kavro/core/dns/dns_wire.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <memory>

namespace kavro::core::dns {

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const noexcept { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const noexcept { ldns_rdf_deep_free(r); }
};
struct WireFree {
  void operator()(std::uint8_t* w) const noexcept { LDNS_FREE(w); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;
using WirePtr = std::unique_ptr<std::uint8_t, WireFree>;

// Uses ldns's text for a status code in error messages.
std::string status_text(ldns_status s) { return ldns_get_errorstr_by_id(s); }

}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_txt_query(std::string_view name, std::uint16_t id) {
  // An empty name is refused before ldns sees it.
  if (name.empty()) return make_err(std::string("empty domain name"));
  const std::string owned(name);
  ldns_rdf* raw_name = nullptr;
  const ldns_status parsed = ldns_str2rdf_dname(&raw_name, owned.c_str());
  RdfPtr dname(raw_name);
  if (parsed != LDNS_STATUS_OK) return make_err("invalid domain name: " + status_text(parsed));

  // The packet takes ownership of the name.
  PktPtr query(ldns_pkt_query_new(dname.release(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return make_err(std::string("cannot build the query"));
  ldns_pkt_set_id(query.get(), id);

  std::uint8_t* raw_wire = nullptr;
  std::size_t size = 0;
  const ldns_status written = ldns_pkt2wire(&raw_wire, query.get(), &size);
  WirePtr wire(raw_wire);
  if (written != LDNS_STATUS_OK) return make_err("cannot encode the query: " + status_text(written));
  // Copies the encoded bytes into a vector so the ldns buffer can be freed on return.
  return std::vector<std::uint8_t>(wire.get(), wire.get() + size);
}

Result<TxtAnswer, std::string> decode_txt_answer(std::span<const std::uint8_t> message) {
  ldns_pkt* raw = nullptr;
  const ldns_status s = ldns_wire2pkt(&raw, message.data(), message.size());
  PktPtr pkt(raw);
  if (s != LDNS_STATUS_OK) return make_err("malformed DNS message: " + status_text(s));
  // A message without the QR bit is a query, not a response, and is rejected.
  if (!ldns_pkt_qr(pkt.get())) return make_err(std::string("malformed DNS message: not a response"));

  TxtAnswer out;
  out.id = ldns_pkt_id(pkt.get());
  out.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  out.truncated = ldns_pkt_tc(pkt.get());
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  // answer_count counts every record in the answer section, TXT or not.
  const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  out.answer_count = count;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // The smallest TTL is taken over all answer records, including non-TXT ones, so TTLs of 300
    // and 60 give 60. With no records, min_ttl keeps its default.
    out.min_ttl = i == 0 ? ldns_rr_ttl(rr) : std::min(out.min_ttl, ldns_rr_ttl(rr));
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) continue;
    std::vector<std::string> strings;
    for (std::size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, j);
      const std::size_t size = ldns_rdf_size(rdf);
      // For example, data bytes 05 h e l l o have size 6 and length byte 5, so "hello" is kept. A
      // length byte that does not match the size fails the whole message.
      const std::uint8_t* data = ldns_rdf_data(rdf);
      // A character-string: one length byte, then that many bytes.
      if (size == 0 || static_cast<std::size_t>(data[0]) + 1 != size)
        return make_err(std::string("malformed DNS message: bad TXT character-string"));
      strings.emplace_back(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    out.txt_records.push_back(std::move(strings));
  }
  return out;
}

// Checks well-formed UTF-8 by decoding each sequence. The lead byte sets the sequence length, each
// continuation byte must match 10xxxxxx, and the decoded code point is range-checked.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    // The lead-byte ranges below reject C0, C1 and F5 upward: C0 and C1 could only begin overlong
    // two-byte forms, and F5 upward only code points past U+10FFFF.
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
      cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      // For example, E0 80 80 decodes to 0 and is rejected as overlong, and ED A0 80 decodes to
      // D800, a surrogate, and is also rejected.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Concatenates every character-string of every TXT record in order, with no separator. Strings
// that are not valid UTF-8 are dropped and the rest are kept.
std::string join_txt_record_text(const TxtAnswer& answer) {
  std::string text;
  for (const auto& record : answer.txt_records)
    for (const auto& s : record)
      if (is_valid_utf8(s)) text += s;
  return text;
}

}  // namespace kavro::core::dns
