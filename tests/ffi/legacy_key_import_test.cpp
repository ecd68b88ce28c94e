// The import of a legacy agent key file while a handle is created: where it is looked for, its
// three forms (raw, base64, hexadecimal), and the files it cannot use.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_key_test_support.hpp"
#include "kavro/common/files.hpp"
#include "lib/legacy_key_import.hpp"

namespace kavro::ffi {
namespace {

namespace fs = std::filesystem;
using test::AgentKeyFixture;

// Copies the secret's exposed bytes into a string so the decoded result can be compared with the
// expected text.
std::string text_of(const SecretBytes& b) { return std::string(b.expose().begin(), b.expose().end()); }

void write_bytes(const fs::path& p, std::string_view bytes) {
  // A bare name such as agent_signing.key has no parent, so "." is created instead, which puts the
  // file in the working directory.
  fs::create_directories(p.parent_path().empty() ? fs::path(".") : p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(LenientBase64, DecodesWhatTheKeyFilesHold) {
  struct Case {
    std::string in, out;
  };
  // Whitespace and characters outside the alphabet are skipped and trailing padding is ignored. A
  // single leftover character ("Q") yields nothing, and "QQ" gives "A". For "QU=D" the values 16,
  // 20, 0, 3 make 010000 010100 000000 000011, which is the bytes 0x41 0x40 0x03.
  const Case cases[] = {
      {"", ""},          {"QQ", "A"},         {"QUI", "AB"},          {"QUJD", "ABC"},
      {"Q", ""},         {"QUJDRA", "ABCD"},  {"QUJD\r\n", "ABC"},    {" Q U\tJ D ", "ABC"},
      {"QUJD===", "ABC"}, {"QUI=", "AB"},     {"Q!U@J#D", "ABC"},
      {"QU=D", std::string("A\x40\x03", 3)},  // an inner "=" counts as the value 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(decode_base64_lenient(as_bytes(c.in))), c.out) << c.in;
  }
}

TEST(LenientHex, KeepsOnlyDigitsAndNeedsTheExactCount) {
  // Only hex digits count, and the count is in digits: 8 digits give 4 bytes, while 7 or 10 digits
  // give nothing.
  EXPECT_EQ(to_hex(decode_hex_digits(as_bytes("DE:ad be-EF\n"), 8)->expose()), "deadbeef");
  EXPECT_FALSE(decode_hex_digits(as_bytes("deadbee"), 8));
  EXPECT_FALSE(decode_hex_digits(as_bytes("deadbeef00"), 8));
}

using LegacyKeyImport = AgentKeyFixture;

TEST_F(LegacyKeyImport, HexadecimalTextImportsAfterTheBase64AttemptFails) {
  const fs::path legacy = tmp_ / "legacy" / "agent_signing.key";
  // The 64 hex digits are all base64 characters too, so the base64 attempt yields 64 × 6 / 8 = 48
  // bytes, not 32, and the hex attempt follows.
  write_bytes(legacy, std::string(test::kRfcSeed) + "\n");
  test::ScopedEnv key("KAVRO_KEY_PATH", legacy.c_str());
  KavroVerifyHandle* h = open();
  const std::string ordered[] = {
      "No persisted Vodoro key found. Key will be stored at Some(\"" + legacy.string() + "\") after import.",
      "Found agent key at KAVRO_KEY_PATH: " + legacy.string(),
      "Found legacy agent_signing.key at " + legacy.string() + ", attempting migration...",
      "Attempting to auto-import key from: " + legacy.string(),
      "Base64 decoded key is 48 bytes (expected 32)",
      "Auto-imported hex-encoded Ed25519 key",
      "\u2713 Successfully migrated agent key from " + legacy.string() + " to new storage",
  };
  int at = 0;
  for (const auto& line : ordered) {
    // Searching from just after the previous match makes the lines count only when they appear in
    // this order.
    const int found = log_.index_of(line, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << line;
    at = found + 1;
  }
  EXPECT_EQ(public_key_hex(h), test::kRfcPublic);
  // KAVRO_KEY_PATH is also where the key file lives, so the key is now stored there as raw bytes.
  EXPECT_EQ(to_hex(read_file(legacy).value()), test::kRfcSeed);
}

TEST_F(LegacyKeyImport, TheFormsAndPlacesOfALegacyFile) {
  const std::string raw(reinterpret_cast<const char*>(rfc_seed().data()), 32);
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
    std::string found_line;
    std::string imported_line;
  };
  const Case cases[] = {
      {"raw in the working directory", "agent_signing.key", raw,
       "Found agent key in current directory: agent_signing.key", "Auto-imported 32-byte raw Ed25519 key"},
      {"base64 in the home directory", home_ / ".kavro" / "agent_signing.key",
       "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n",
       "Found agent key in user home: " + (home_ / ".kavro" / "agent_signing.key").string(),
       "Auto-imported base64-encoded Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the data directory leaves no stored key, so every case runs the import again.
    fs::remove_all(data_);
    write_bytes(c.file, c.content);
    log_.clear();
    KavroVerifyHandle* h = open();
    EXPECT_TRUE(log_.contains(c.found_line));
    EXPECT_TRUE(log_.contains(c.imported_line));
    EXPECT_EQ(public_key_hex(h), test::kRfcPublic);
    EXPECT_EQ(to_hex(read_file(key_file_).value()), test::kRfcSeed);
    // Only the size is compared: the import must not rewrite or remove the legacy file.
    EXPECT_EQ(read_file(c.file).value().size(), c.content.size()) << "the legacy file is left as it was";
    close(h);
    // Removing the file stops the next case from finding it.
    fs::remove(c.file);
  }
}

// An empty file decodes to 0 bytes as base64; the parse and migration failures follow in that
// order, and no hex import is tried.
TEST_F(LegacyKeyImport, AnEmptyFileIsRejectedWithoutAHexAttempt) {
  const fs::path legacy = tmp_ / "empty.key";
  write_bytes(legacy, "");
  test::ScopedEnv key("KAVRO_KEY_PATH", legacy.c_str());
  KavroVerifyHandle* h = open();
  const int base64 = log_.index_of("Base64 decoded key is 0 bytes (expected 32)");
  const int parse = log_.index_of("Could not parse key file " + legacy.string() + " (tried raw, base64, hex formats)");
  const int migrate = log_.index_of("Failed to migrate agent_signing.key from " + legacy.string());
  ASSERT_GE(base64, 0);
  EXPECT_GT(parse, base64);
  EXPECT_GT(migrate, parse);
  EXPECT_FALSE(log_.contains_prefix("Failed to import hex key"));
  for (const auto& l : log_.lines()) {
    if (l.message.starts_with("Could not parse") || l.message.starts_with("Failed to migrate")) {
      // Both failure lines are logged at level 2.
      EXPECT_EQ(l.level, 2);
    }
  }
  EXPECT_EQ(kavro_verify_has_key(h), 0);
}

TEST_F(LegacyKeyImport, ADirectoryAtTheKeyPathEndsTheSearchWithAReadFailure) {
  const fs::path dir = tmp_ / "a-directory";
  fs::create_directories(dir);
  // A valid raw key in the working directory shows that the search stops at the unreadable path
  // and never reaches the later places.
  write_bytes("agent_signing.key", std::string(reinterpret_cast<const char*>(rfc_seed().data()), 32));
  test::ScopedEnv key("KAVRO_KEY_PATH", dir.c_str());
  KavroVerifyHandle* h = open();
  EXPECT_TRUE(log_.contains("Found agent key at KAVRO_KEY_PATH: " + dir.string()));
  EXPECT_TRUE(log_.contains("Failed to read key file " + dir.string() + ": Is a directory (os error 21)"));
  EXPECT_TRUE(log_.contains("Failed to migrate agent_signing.key from " + dir.string()));
  EXPECT_FALSE(log_.contains_prefix("Found agent key in current directory"));
  EXPECT_EQ(kavro_verify_has_key(h), 0);
}

}  // namespace
}  // namespace kavro::ffi
