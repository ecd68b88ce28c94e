// Reading the answers of the public DNS JSON services.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kavro/core/dns/dns_json.hpp"

namespace kavro::core::dns {
namespace {

// Feeds DNS JSON bodies through parse_dns_json_response, one parameterized case per row, and
// checks the TXT texts it returns or the error it gives; a case with no texts expects an error. A
// separate test checks how dns_json_request_url splices the name into the query.
struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> texts;  // empty: expect `error`
  std::string error;
};
// Lets gtest name a failing case by its name field instead of printing its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DnsJsonBody : public ::testing::TestWithParam<Case> {};

TEST_P(DnsJsonBody, GivesItsTextsOrItsError) {
  const auto r = parse_dns_json_response(GetParam().body);
  if (GetParam().texts.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), GetParam().error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, GetParam().texts);
  }
}

// Leading and trailing quotes are trimmed and inner ones are kept, so three quotes alone give an
// empty text. CNAME answers come through as text, and non-object elements and non-string data are
// skipped. Status is checked only when it is an integer, and then any non-zero value is an error.
// A JSON body that is not an object reads as no TXT records, while anything after the value except
// white space is a parse error.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsJsonBody,
    ::testing::Values(
        Case{"quoted", R"({"Status":0,"Answer":[{"name":"x","type":16,"data":"\"v=kavro2 a=b\""}]})", {"v=kavro2 a=b"}, ""},
        Case{"unquoted", R"({"Answer":[{"data":"v=kavro2 a=b"}]})", {"v=kavro2 a=b"}, ""},
        Case{"inner_quote_stays", R"({"Answer":[{"data":"\"\"a\" \"b\"\""}]})", {"a\" \"b"}, ""},
        Case{"only_quotes", R"({"Answer":[{"data":"\"\"\""}]})", {""}, ""},
        Case{"cname_first", R"({"Answer":[{"type":5,"data":"t.example."},{"type":16,"data":"\"v=kavro2\""}]})",
             {"t.example.", "v=kavro2"}, ""},
        Case{"odd_elements_skipped", R"({"Answer":[1,{"data":5},{"x":"y"},{"data":"ok"}]})", {"ok"}, ""},
        Case{"status_string_unchecked", R"({"Status":"3","Answer":[{"data":"a"}]})", {"a"}, ""},
        Case{"status_float_unchecked", R"({"Status":3.0,"Answer":[{"data":"a"}]})", {"a"}, ""},
        Case{"trailing_white_space", "{\"Answer\":[{\"data\":\"a\"}]} \r\n\t", {"a"}, ""},
        Case{"nxdomain", R"({"Status":3,"Answer":[{"data":"a"}]})", {}, "DNS error: DNS JSON API returned error status: 3"},
        Case{"negative_status", R"({"Status":-1})", {}, "DNS error: DNS JSON API returned error status: -1"},
        Case{"no_answer", R"({"Status":0})", {}, "DNS error: No TXT records found in DNS JSON response"},
        Case{"empty_answer", R"({"Status":0,"Answer":[]})", {}, "DNS error: No TXT records found in DNS JSON response"},
        Case{"array_body", R"([1,2])", {}, "DNS error: No TXT records found in DNS JSON response"},
        Case{"not_json", "<html>", {}, "DNS error: Failed to parse DNS JSON response: error decoding response body"},
        Case{"trailing_garbage", R"({"Answer":[{"data":"a"}]} x)", {},
             "DNS error: Failed to parse DNS JSON response: error decoding response body"},
        Case{"empty_body", "", {}, "DNS error: Failed to parse DNS JSON response: error decoding response body"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsJsonRequest, PutsTheNameInUnchanged) {
  // Space and & are inserted as they are, with no percent-encoding, and type=TXT follows the name.
  EXPECT_EQ(dns_json_request_url("https://127.0.0.1:8443/resolve", "_kavro-verify.a b&c"),
            "https://127.0.0.1:8443/resolve?name=_kavro-verify.a b&c&type=TXT");
}

}  // namespace
}  // namespace kavro::core::dns
