// DNS wire messages: the TXT query we send and the answers we read, checked against messages
// built by hand here (independent of the library that encodes and decodes them).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/core/dns/dns_wire.hpp"

namespace kavro::core::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds DNS messages byte by byte and checks encode_txt_query, decode_txt_answer,
// join_txt_record_text and is_valid_utf8 against them. put16 writes big-endian 16-bit fields, and
// name_wire writes length-prefixed labels ended by a zero byte. txt_rdata writes length-prefixed
// strings, and response assembles a header, one TXT question and the answer records from these
// pieces. The tests compare the encoded query byte for byte and decode hand-made answers,
// including cut and non-response messages.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes name_wire(const std::string& name) {
  Bytes out;
  std::size_t start = 0;
  // Using <= lets the last label, which has no dot after it, be written. For a.b, the second pass
  // writes 1 then b and leaves start at 4, which ends the loop.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct Rr {
  unsigned type;
  Bytes rdata;
};

Bytes txt_rdata(const std::vector<std::string>& strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// A response to a TXT query for `name`, answer owners written as a pointer to the question.
Bytes response(const std::string& name, unsigned rcode, const std::vector<Rr>& answers) {
  Bytes m;
  put16(m, 0);                   // id
  put16(m, 0x8180 | rcode);      // QR, RD, RA
  put16(m, 1);
  put16(m, static_cast<unsigned>(answers.size()));
  put16(m, 0);
  put16(m, 0);
  const Bytes q = name_wire(name);
  m.insert(m.end(), q.begin(), q.end());
  put16(m, 16);
  put16(m, 1);
  for (const auto& rr : answers) {
    // After the owner come the type, class IN, a 32-bit TTL of 300 written as two 16-bit halves,
    // and the rdata length.
    put16(m, 0xc00c);
    put16(m, rr.type);
    put16(m, 1);
    put16(m, 0);
    put16(m, 300);
    put16(m, static_cast<unsigned>(rr.rdata.size()));
    m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return m;
}

TEST(DnsWire, EncodesATxtQueryWithIdZeroAndRecursionDesired) {
  const auto q = encode_txt_query("_probe.example.com");
  ASSERT_TRUE(q.ok()) << q.error();
  // The header holds id 0, flags with only recursion desired, one question and zero counts in the
  // other three sections.
  Bytes expected = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes n = name_wire("_probe.example.com");
  expected.insert(expected.end(), n.begin(), n.end());
  expected.insert(expected.end(), {0, 16, 0, 1});
  EXPECT_EQ(*q, expected);
}

TEST(DnsWire, RefusesNamesDnsCannotCarry) {
  EXPECT_FALSE(encode_txt_query("").ok());
  // A 64-octet label is one over the DNS label limit of 63, and a..b contains an empty label.
  EXPECT_FALSE(encode_txt_query(std::string(64, 'a') + ".example").ok());
  EXPECT_FALSE(encode_txt_query("a..b").ok());
}

// The CNAME is counted in answer_count but not kept in txt_records. Strings join with no
// separator, both within and across records. The non-UTF-8 pair is kept raw in its record but does
// not appear in the joined text.
TEST(DnsWire, JoinsEveryStringOfEveryTxtRecordInOrder) {
  const std::string name = "_kavro-verify.example.org";
  const Bytes m = response(name, 0,
                           {{5, name_wire("target.example.org")},
                            {16, txt_rdata({"v=kavro2 key=abc", "def"})},
                            {16, txt_rdata({"", std::string("\xff\xfe"), " rev=1"})}});
  const auto a = decode_txt_answer(m);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->rcode, kRcodeNoError);
  EXPECT_EQ(a->answer_count, 3u);
  ASSERT_EQ(a->txt_records.size(), 2u);
  EXPECT_EQ(a->txt_records[1][1], std::string("\xff\xfe"));
  EXPECT_EQ(a->min_ttl, 300u);
  EXPECT_EQ(join_txt_record_text(*a), "v=kavro2 key=abcdef rev=1");
}

TEST(DnsWire, ReadsNegativeAnswersAndRefusesBrokenMessages) {
  const auto nx = decode_txt_answer(response("a.example", kRcodeNxDomain, {}));
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(nx->rcode, kRcodeNxDomain);
  EXPECT_EQ(nx->answer_count, 0u);

  Bytes cut = response("a.example", 0, {{16, txt_rdata({"hello"})}});
  // Dropping the last three bytes cuts the final TXT rdata short.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(decode_txt_answer(cut).ok());
  EXPECT_FALSE(decode_txt_answer(Bytes{1, 2, 3}).ok());
  Bytes query = *encode_txt_query("a.example");
  EXPECT_FALSE(decode_txt_answer(query).ok());  // not a response
}

TEST(DnsWire, TellsValidUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain \xc2\xa0 \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));          // cut short
}

}  // namespace
}  // namespace kavro::core::dns
