#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavro/core/json/json.hpp"

namespace kavro::core::json {
namespace {

// Records shaped like the system's own, to exercise each rule.
struct Nonce {
  std::string nonce;
  std::string expires_at;
};
constexpr auto json_fields(tag<Nonce>) {
  return record("AppAttestNonce", field<&Nonce::nonce>("nonce"), field<&Nonce::expires_at>("expires_at"));
}

struct Metadata {
  std::uint64_t exec = 0;
  std::uint64_t text = 0;
};
constexpr auto json_fields(tag<Metadata>) {
  return record("ManifestMetadata", field<&Metadata::exec>("exec", defaulted), field<&Metadata::text>("text", defaulted));
}

struct Verdict {
  bool verified = false;
  std::optional<std::string> error;
  std::optional<Metadata> metadata;
};
constexpr auto json_fields(tag<Verdict>) {
  return record("Verdict", field<&Verdict::verified>("verified"), field<&Verdict::error>("error", defaulted),
                field<&Verdict::metadata>("metadata", defaulted));
}

struct Manifest {
  std::string version;
  std::map<std::string, std::string> binaries;
  std::optional<Nonce> nonce;  // optional, but its array position is required
  Metadata metadata;
  std::vector<std::uint8_t> challenge;
};
constexpr auto json_fields(tag<Manifest>) {
  return record("Manifest", field<&Manifest::version>("version"), field<&Manifest::binaries>("binaries"),
                field<&Manifest::nonce>("nonce"), field<&Manifest::metadata>("metadata", defaulted),
                field<&Manifest::challenge>("challenge", defaulted));
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  auto a = from_json<Nonce>(R"({"expires_at":"t","nonce":"n","extra":[1,{"x":null}]})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->nonce, "n");
  EXPECT_EQ(a->expires_at, "t");
  auto b = from_json<Nonce>(" [\"n\", \"t\"] \n");
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->nonce, "n");
  EXPECT_EQ(b->expires_at, "t");
}

struct ErrorCase {
  const char* input;
  const char* expected;
};

TEST(JsonReader, RecordMessages) {
  const ErrorCase cases[] = {
      {"5", "invalid type: integer `5`, expected struct AppAttestNonce at line 1 column 1"},
      {R"(["n"])", "invalid length 1, expected struct AppAttestNonce with 2 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct AppAttestNonce with 2 elements at line 1 column 2"},
      {"{}", "missing field `nonce` at line 1 column 2"},
      {R"({"nonce":"a","nonce":"b"})", "duplicate field `nonce` at line 1 column 20"},
      {R"({"nonce":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"nonce":"a","expires_at":"b"} x)", "trailing characters at line 1 column 32"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Nonce>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kavro::core::json
