#include "kavro/core/unified/attestation_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace kavro::core {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? "<ok>" : r.error().to_string();
}

FileCheckSummary sample_summary() {
  FileCheckSummary s;
  s.valid = true;
  s.total_files = 2;
  s.files_checked = 2;
  s.files_passed = 2;
  s.files_found = 2;
  s.per_file_results = {{"b.py", "passed"}, {"a.py", "passed"}};
  return s;
}

ModuleIntegrityResult sample_module_result() {
  ModuleIntegrityResult m;
  m.valid = false;
  m.manifest_file_count = 6;
  m.filesystem_verified = {"a.py"};
  m.agent_verified = {"b.py"};
  m.cross_validated = {"c.py"};
  m.disk_agent_mismatch = {{"z/d.py", {"d1", "a1", "d1", "disk"}}, {"d.py", {"d2", "a2", "r2", "neither"}}};
  m.registry_mismatch = {{"e.py", {std::nullopt, "a3", "r3", "agent"}}, {"f.py", {"x", "x", "r4", "both"}}};
  m.missing = {"g.py"};
  m.unexpected = {"extra.py"};
  m.summary = {6, 3, 4, 1, 0, 1};
  m.manifest_version = "1.2.3";
  m.error = "4 files failed integrity check";
  return m;
}

PythonIntegrityResult sample_python_result() {
  PythonIntegrityResult p;
  p.valid = false;
  p.modules_checked = std::numeric_limits<std::uint64_t>::max();
  p.modules_passed = 1;
  p.modules_failed = 2;
  p.total_hash_valid = true;
  p.actual_total_hash = "t";
  p.verification_mode = "individual_modules";
  p.failed_modules = {{"zz.py", "hash mismatch"}, {"a/b.py", "hash mismatch"}};
  p.unexpected_modules = {"u.py"};
  p.missing_modules = {"m.py"};
  p.error = "2 modules failed hash verification";
  return p;
}

FullAttestationResult full_result() {
  FullAttestationResult r;
  r.valid = true;
  r.level = 5;
  r.self_verification = SelfVerificationResult{true, true, true, "3.7.0", "x86_64", "bh", "eh", 4, 4, true, "e"};
  r.key_attestation = KeyAttestationResult{"portal", "TpmFirmware", true, "3.7.0", false, "sig", true, true, "TPM",
                                           std::string(64, 'a'), "mf", "active", "linux"};
  r.registry_key_status = "active";
  r.device_attestation = DeviceAttestationCheckResult{"tpm", true, "ok", std::nullopt};
  r.file_integrity = IntegrityCheckResult{sample_summary(), sample_summary(), true, "1.0"};
  r.python_integrity = sample_python_result();
  r.module_integrity = sample_module_result();
  r.sources = SourceCheckResult{true, true, std::nullopt, true, false, "nx \"domain\"", false, false, "timeout",
                                "PartialAgreement"};
  AuditVerificationResult audit;
  audit.valid = true;
  audit.total_entries = 3;
  audit.errors = {"e1"};
  r.audit_trail = audit;
  r.checks_passed = 4'000'000'000u;
  r.checks_total = 4'000'000'001u;
  r.diagnostics = "line one\nline two";
  r.errors = {"a", "b"};
  r.timestamp = -5;
  return r;
}

TEST(AttestationRecordsJson, WhatIsWrittenReadsBackEqual) {
  const FullAttestationResult full = full_result();
  const std::string text = serialize_full_attestation_result(full);
  const auto back = deserialize_full_attestation_result(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);

  FullAttestationResult bare;
  bare.sources.validation_status = "NoSourcesReachable";
  const auto bare_back = deserialize_full_attestation_result(serialize_full_attestation_result(bare));
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, bare);

  // Each member record also round-trips on its own, with its own absent members.
  EXPECT_EQ(*json::from_json<ModuleIntegrityResult>(json::to_json(ModuleIntegrityResult{})), ModuleIntegrityResult{});
  EXPECT_EQ(*json::from_json<PythonIntegrityResult>(json::to_json(PythonIntegrityResult{})), PythonIntegrityResult{});
  EXPECT_EQ(*json::from_json<KeyAttestationResult>(json::to_json(KeyAttestationResult{})), KeyAttestationResult{});
  EXPECT_EQ(*json::from_json<IntegrityCheckResult>(json::to_json(IntegrityCheckResult{})), IntegrityCheckResult{});
  EXPECT_EQ(*json::from_json<RegistryMismatch>(json::to_json(RegistryMismatch{})), RegistryMismatch{});
}

TEST(AttestationRecordsJson, RequestWrittenReadsBackEqual) {
  FullAttestationRequest req;
  req.challenge = {0, 1, 254, 255};
  req.agent_version = "1.2.3";
  req.agent_root = "/opt/agent";
  req.spot_check_count = 5;
  AuditEntry entry;
  entry.event_id = "e1";
  entry.event_timestamp = "2026-01-01T00:00:00Z";
  entry.event_type = "start";
  entry.originator_id = "agent";
  entry.sequence_number = 1;
  entry.previous_hash = "genesis";
  entry.signing_key_id = "ab";
  req.audit_entries = std::vector<AuditEntry>{entry};
  req.key_fingerprint = "";
  req.partial_file_check = true;
  req.python_hashes = PythonModuleHashes{"t", {{"b.py", "2"}, {"a.py", "1"}}, 2, "1.2.3", -7};
  req.agent_project = "p";
  const auto back = deserialize_full_attestation_request(json::to_json(req));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, req);
  EXPECT_EQ(*deserialize_full_attestation_request(json::to_json(FullAttestationRequest{})), FullAttestationRequest{});
}

TEST(AttestationRecordsJson, ResultIsWrittenCompactWithEveryMemberInOrder) {
  FullAttestationResult r;
  r.sources.validation_status = "AllSourcesAgree";
  r.timestamp = 1700000000;
  EXPECT_EQ(serialize_full_attestation_result(r),
            R"({"valid":false,"level":0,"level_pending":false,"self_verification":null,"key_attestation":null,)"
            R"("registry_key_status":"","device_attestation":null,"file_integrity":null,"python_integrity":null,)"
            R"("module_integrity":null,"sources":{"dns_us_reachable":false,"dns_us_valid":false,"dns_us_error":null,)"
            R"("dns_eu_reachable":false,"dns_eu_valid":false,"dns_eu_error":null,"https_reachable":false,)"
            R"("https_valid":false,"https_error":null,"validation_status":"AllSourcesAgree"},"audit_trail":null,)"
            R"("checks_passed":0,"checks_total":0,"diagnostics":"","errors":[],"timestamp":1700000000})");

  // Maps in ascending byte order of their keys, whatever order they were filled in; the summary
  // with its six counts in declaration order.
  EXPECT_EQ(json::to_json(sample_module_result()),
            R"({"valid":false,"manifest_file_count":6,"filesystem_verified":["a.py"],"agent_verified":["b.py"],)"
            R"("cross_validated":["c.py"],"disk_agent_mismatch":{"d.py":{"disk_hash":"d2","agent_hash":"a2",)"
            R"("registry_hash":"r2","registry_match":"neither"},"z/d.py":{"disk_hash":"d1","agent_hash":"a1",)"
            R"("registry_hash":"d1","registry_match":"disk"}},"registry_mismatch":{"e.py":{"disk_hash":null,)"
            R"("agent_hash":"a3","registry_hash":"r3","source":"agent"},"f.py":{"disk_hash":"x","agent_hash":"x",)"
            R"("registry_hash":"r4","source":"both"}},"missing":["g.py"],"unexpected":["extra.py"],"excluded":[],)"
            R"("summary":{"total_manifest":6,"verified":3,"failed":4,"missing":1,"excluded":0,"cross_validated":1},)"
            R"("manifest_version":"1.2.3","error":"4 files failed integrity check"})");
  EXPECT_EQ(json::to_json(sample_python_result()),
            R"({"valid":false,"modules_checked":18446744073709551615,"modules_passed":1,"modules_failed":2,)"
            R"("total_hash_valid":true,"expected_total_hash":null,"actual_total_hash":"t",)"
            R"("verification_mode":"individual_modules","failed_modules":{"a/b.py":"hash mismatch",)"
            R"("zz.py":"hash mismatch"},"unexpected_modules":["u.py"],"missing_modules":["m.py"],)"
            R"("error":"2 modules failed hash verification"})");
  EXPECT_EQ(json::to_json(KeyAttestationResult{}),
            R"({"key_type":"","hardware_type":"","has_valid_signature":false,"binary_version":"",)"
            R"("running_in_vm":false,"classical_signature":"","pqc_available":false,"hardware_backed":false,)"
            R"("storage_mode":"","ed25519_fingerprint":"","mldsa_fingerprint":null,"registry_key_status":"",)"
            R"("platform_os":""})");
  EXPECT_EQ(json::to_json(IntegrityCheckResult{}),
            R"({"full":null,"spot":null,"registry_reachable":false,"manifest_version":null})");
  EXPECT_EQ(json::to_json(DeviceAttestationCheckResult{"ios", false, "", "bad"}),
            R"({"platform":"ios","verified":false,"summary":"","error":"bad"})");
  EXPECT_EQ(json::to_json(SelfVerificationResult{}),
            R"({"binary_valid":false,"functions_valid":false,"valid":false,"binary_version":"","target":"",)"
            R"("binary_hash":"","expected_hash":null,"functions_checked":0,"functions_passed":0,)"
            R"("registry_reachable":false,"error":null})");

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("valid");
  w.boolean(true);
  serialize_module_integrity_summary(w, ModuleIntegritySummary{1, 2, 3, 4, 5, 6});
  w.end_object();
  EXPECT_EQ(out, R"({"valid":true,"summary":{"total_manifest":1,"verified":2,"failed":3,"missing":4,)"
                 R"("excluded":5,"cross_validated":6}})");
}

TEST(AttestationRecordsJson, AbsentMembersReadAsTheirDefaults) {
  const auto device = json::from_json<DeviceAttestationCheckResult>(R"({"platform":"android","verified":true})");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (DeviceAttestationCheckResult{"android", true, "", std::nullopt}));

  const auto integrity = json::from_json<IntegrityCheckResult>(R"({"registry_reachable":true})");
  ASSERT_TRUE(integrity);
  EXPECT_EQ(*integrity, (IntegrityCheckResult{std::nullopt, std::nullopt, true, std::nullopt}));
  const auto nulls = json::from_json<IntegrityCheckResult>(
      R"({"full":null,"spot":null,"registry_reachable":false,"manifest_version":null,"other":[{"x":1}]})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, IntegrityCheckResult{});

  const auto key = json::from_json<KeyAttestationResult>(
      R"({"key_type":"local","hardware_type":"SoftwareOnly","has_valid_signature":true,"binary_version":"3.7.0",)"
      R"("running_in_vm":true,"pqc_available":true})");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->hardware_backed);
  EXPECT_EQ(key->storage_mode, "");
  EXPECT_FALSE(key->mldsa_fingerprint);

  const auto hashes = deserialize_python_module_hashes(R"({"total_hash":"t","module_count":3})");
  ASSERT_TRUE(hashes);
  ASSERT_TRUE(hashes->has_value());
  EXPECT_EQ(**hashes, (PythonModuleHashes{"t", {}, 3, "", 0}));
  const auto no_hashes = deserialize_python_module_hashes(" null ");
  ASSERT_TRUE(no_hashes);
  EXPECT_FALSE(no_hashes->has_value());
  // The array form may stop after module_count or after agent_version.
  EXPECT_EQ(**deserialize_python_module_hashes(R"(["t",{"a.py":"h"},1])"), (PythonModuleHashes{"t", {{"a.py", "h"}}, 1, "", 0}));
  EXPECT_EQ(**deserialize_python_module_hashes(R"(["t",{},1,"v"])"), (PythonModuleHashes{"t", {}, 1, "v", 0}));

  const auto mismatch = deserialize_registry_mismatch(R"({"p":{"registry_hash":"r","source":"disk"}})");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->at("p"), (RegistryMismatch{std::nullopt, std::nullopt, "r", "disk"}));

  const auto self = deserialize_self_verification_result(
      R"({"binary_valid":true,"functions_valid":false,"valid":false,"binary_version":"3.7.0","target":"t",)"
      R"("binary_hash":"h","functions_checked":2,"functions_passed":1,"registry_reachable":false})");
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->expected_hash);
  EXPECT_FALSE(self->error);

  // The seven required source members alone; written again, the three error keys come back as null.
  const auto sources = deserialize_source_check_result(
      R"({"validation_status":"anything at all","https_valid":true,"https_reachable":true,"dns_eu_valid":false,)"
      R"("dns_eu_reachable":false,"dns_us_valid":false,"dns_us_reachable":true,"dns_ap_valid":{"x":[1,2]}})");
  ASSERT_TRUE(sources) << sources.error().to_string();
  EXPECT_EQ(sources->valid_sources(), 1u);
  EXPECT_EQ(json::to_json(*sources),
            R"({"dns_us_reachable":true,"dns_us_valid":false,"dns_us_error":null,"dns_eu_reachable":false,)"
            R"("dns_eu_valid":false,"dns_eu_error":null,"https_reachable":true,"https_valid":true,)"
            R"("https_error":null,"validation_status":"anything at all"})");
  EXPECT_TRUE(deserialize_source_check_result(R"([true,true,null,true,true,null,true,true,null,"AllSourcesAgree"])"));

  const auto result = deserialize_full_attestation_result(
      R"({"valid":false,"level":0,"sources":[false,false,null,false,false,null,false,false,null,"x"],)"
      R"("checks_passed":0,"checks_total":3,"diagnostics":"d","errors":[],"timestamp":0,"self_verification":null,)"
      R"("registry_key_status":null})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->level_pending);
  EXPECT_EQ(result->registry_key_status, "");
  EXPECT_FALSE(result->self_verification);
}

TEST(AttestationRecordsJson, RequestReadsItsDefaultsAndRefusesNullCounters) {
  std::string challenge = "[";
  // Appended piece by piece: GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside
  // std::string's insert for "," + std::to_string(...), which cannot happen.
  for (int i = 0; i < 32; ++i) {
    if (i) challenge += ',';
    challenge += std::to_string(i * 8);
  }
  challenge += "]";

  const auto minimal = deserialize_full_attestation_request(R"({"challenge":[1,2,255]})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->challenge, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(minimal->spot_check_count, 0u);
  EXPECT_FALSE(minimal->audit_entries);
  EXPECT_FALSE(minimal->key_fingerprint);

  const auto full = deserialize_full_attestation_request(
      R"({"challenge":)" + challenge +
      R"(,"agent_version":"1.0","agent_root":"/opt/a","spot_check_count":3,"audit_entries":[],"portal_key_id":"p",)"
      R"("skip_registry":true,"skip_file_integrity":true,"skip_audit":true,"key_fingerprint":"",)"
      R"("partial_file_check":true,"python_hashes":{"total_hash":"t","module_count":0},)"
      R"("expected_python_hash":"e","agent_project":"proj","unknown":{"a":[null]}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->challenge.size(), 32u);
  ASSERT_TRUE(full->audit_entries);
  EXPECT_TRUE(full->audit_entries->empty());  // an empty list is a list given
  EXPECT_EQ(full->key_fingerprint, std::optional<std::string>(""));
  EXPECT_EQ(full->python_hashes, (PythonModuleHashes{"t", {}, 0, "", 0}));
  EXPECT_TRUE(full->skip_registry && full->skip_file_integrity && full->skip_audit && full->partial_file_check);
  EXPECT_EQ(full->agent_project, "proj");

  const auto nulls = deserialize_full_attestation_request(
      R"({"challenge":[],"agent_version":null,"audit_entries":null,"python_hashes":null,"key_fingerprint":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->audit_entries);
  EXPECT_FALSE(nulls->python_hashes);
  EXPECT_FALSE(nulls->key_fingerprint);

  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `challenge` at line 1 column 2"},
      {R"({"challenge":"abc"})", "invalid type: string \"abc\", expected a sequence at line 1 column 18"},
      {R"({"challenge":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 19"},
      {R"({"challenge":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 16"},
      {R"({"challenge":[1],"spot_check_count":null})", "invalid type: null, expected u64 at line 1 column 40"},
      {R"({"challenge":[1],"skip_audit":null})", "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"challenge":[1],"challenge":[2]})", "duplicate field `challenge` at line 1 column 28"},
      {R"({"challenge":[1]} {})", "trailing characters at line 1 column 19"},
      {R"({"challenge":[1],"python_hashes":{"total_hash":"t","module_count":1,"agent_version":null}})",
       "invalid type: null, expected a string at line 1 column 88"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<FullAttestationRequest>(c.json), c.error) << c.json;
}

// Minimal valid objects and arrays of each record, for the table of refusals below.
constexpr std::string_view kSources =
    R"({"dns_us_reachable":true,"dns_us_valid":true,"dns_eu_reachable":true,"dns_eu_valid":true,)"
    R"("https_reachable":true,"https_valid":true,"validation_status":"s"})";

struct ReaderCase {
  const char* record;
  std::function<std::string(std::string_view)> read;
  std::string json;
  std::string error;
};

TEST(AttestationRecordsJson, RefusalsCarryTheReaderTextAndPosition) {
  const auto source = read_error<SourceCheckResult>;
  const auto key = read_error<KeyAttestationResult>;
  const auto device = read_error<DeviceAttestationCheckResult>;
  const auto integrity = read_error<IntegrityCheckResult>;
  const auto python = read_error<PythonIntegrityResult>;
  const auto module = read_error<ModuleIntegrityResult>;
  const auto hashes = read_error<PythonModuleHashes>;
  const auto self = read_error<SelfVerificationResult>;
  const auto summary = read_error<ModuleIntegritySummary>;
  const auto disk = read_error<DiskAgentMismatch>;
  const auto registry = read_error<RegistryMismatch>;
  const auto result = read_error<FullAttestationResult>;
  const auto request = read_error<FullAttestationRequest>;

  const std::string result_tail =
      R"("checks_passed":0,"checks_total":0,"diagnostics":"","errors":[])";
  const std::string result_ok = R"({"valid":true,"level":1,"sources":)" + std::string(kSources) + "," + result_tail +
                                R"(,"timestamp":1})";

  const ReaderCase cases[] = {
      // SourceCheckResult
      {"source", source, R"({"dns_us_valid":true,"https_valid":true})", "missing field `dns_us_reachable` at line 1 column 40"},
      {"source", source, R"({"dns_us_reachable":true,"dns_us_valid":true,"dns_eu_reachable":true,"dns_eu_valid":true,"https_reachable":true,"https_valid":true,"https_valid":true})",
       "duplicate field `https_valid` at line 1 column 144"},
      {"source", source, R"({"dns_us_reachable":1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {"source", source, R"({"dns_us_error":3})", "invalid type: integer `3`, expected a string at line 1 column 17"},
      {"source", source, "42", "invalid type: integer `42`, expected struct SourceCheckResult at line 1 column 2"},
      {"source", source, "[true,true,null,true,true,null,true,true,null]",
       "invalid length 9, expected struct SourceCheckResult with 10 elements at line 1 column 46"},
      {"source", source, R"([true,true,null,true,true,null,true,true,null,"s",1])", "trailing characters at line 1 column 51"},
      {"source", source, R"([true,true,null,true,true,null,true,true,null,"s",])", "trailing comma at line 1 column 51"},
      {"source", source, std::string(kSources) + " x", "trailing characters at line 1 column 157"},
      // KeyAttestationResult
      {"key", key, R"({"key_type":"k","hardware_type":"h","has_valid_signature":true,"binary_version":"v","running_in_vm":false})",
       "missing field `pqc_available` at line 1 column 106"},
      {"key", key, R"({"key_type":"k","key_type":"k"})", "duplicate field `key_type` at line 1 column 26"},
      {"key", key, R"({"hardware_backed":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {"key", key, R"(["k","h",true,"v",false,""])",
       "invalid length 6, expected struct KeyAttestationResult with 13 elements at line 1 column 27"},
      {"key", key, R"(["k","h",true,"v",false,"",true,false,"","",null,"","linux",0])", "trailing characters at line 1 column 61"},
      {"key", key, "true", "invalid type: boolean `true`, expected struct KeyAttestationResult at line 1 column 4"},
      // DeviceAttestationCheckResult
      {"device", device, R"({"platform":"ios"})", "missing field `verified` at line 1 column 18"},
      {"device", device, R"({"platform":"ios","verified":true,"verified":false})", "duplicate field `verified` at line 1 column 44"},
      {"device", device, R"({"platform":"ios","verified":true,"summary":null})", "invalid type: null, expected a string at line 1 column 48"},
      {"device", device, R"(["ios"])",
       "invalid length 1, expected struct DeviceAttestationCheckResult with 4 elements at line 1 column 7"},
      {"device", device, R"(["ios",true,"",null,null])", "trailing characters at line 1 column 21"},
      {"device", device, R"({"platform":"ios","verified":true}])", "trailing characters at line 1 column 35"},
      // IntegrityCheckResult
      {"integrity", integrity, R"({"full":null})", "missing field `registry_reachable` at line 1 column 13"},
      {"integrity", integrity, R"({"spot":null,"spot":null})", "duplicate field `spot` at line 1 column 19"},
      {"integrity", integrity, R"({"full":"x","registry_reachable":true})",
       "invalid type: string \"x\", expected struct FileCheckSummary at line 1 column 11"},
      {"integrity", integrity, R"([null,null])",
       "invalid length 2, expected struct IntegrityCheckResult with 4 elements at line 1 column 11"},
      {"integrity", integrity, R"([null,null,true,null,1])", "trailing characters at line 1 column 22"},
      {"integrity", integrity, R"("x")", "invalid type: string \"x\", expected struct IntegrityCheckResult at line 1 column 3"},
      // PythonIntegrityResult
      {"python", python, R"({"valid":true,"modules_checked":1,"modules_passed":1,"modules_failed":0,"total_hash_valid":true,"verification_mode":"m"})",
       "missing field `actual_total_hash` at line 1 column 120"},
      {"python", python, R"({"valid":true,"valid":true})", "duplicate field `valid` at line 1 column 21"},
      {"python", python, R"({"modules_checked":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"python", python, R"({"modules_checked":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {"python", python, R"({"failed_modules":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"python", python, R"([true,1,1,0,true,null,"t"])",
       "invalid length 7, expected struct PythonIntegrityResult with 12 elements at line 1 column 26"},
      {"python", python, R"([true,1,1,0,true,null,"t","m",{},[],[],null,0])", "trailing characters at line 1 column 45"},
      // ModuleIntegrityResult
      {"module", module, R"({"valid":true,"manifest_file_count":0,"filesystem_verified":[],"agent_verified":[],"cross_validated":[],"disk_agent_mismatch":{},"registry_mismatch":{},"missing":[],"unexpected":[],"summary":{"total_manifest":0,"verified":0,"failed":0,"missing":0,"excluded":0,"cross_validated":0}})",
       "missing field `excluded` at line 1 column 281"},
      {"module", module, R"({"unexpected":[],"summary":{}})", "missing field `total_manifest` at line 1 column 29"},
      {"module", module, R"({"missing":[],"missing":[]})", "duplicate field `missing` at line 1 column 23"},
      {"module", module, R"({"disk_agent_mismatch":{"a":{"disk_hash":"d","agent_hash":"a","registry_hash":"r"}}})",
       "missing field `registry_match` at line 1 column 82"},
      {"module", module, R"({"summary":{"total_manifest":1.0}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 32"},
      {"module", module, R"([true,0,[],[],[],{},{},[],[],[]])",
       "invalid length 10, expected struct ModuleIntegrityResult with 13 elements at line 1 column 32"},
      {"module", module, json::to_json(ModuleIntegrityResult{}) + " 1", "trailing characters at line 1 column 335"},
      // PythonModuleHashes
      {"hashes", hashes, R"({"total_hash":"t","module_hashes":{"a.py":"h"}})", "missing field `module_count` at line 1 column 47"},
      {"hashes", hashes, R"({"total_hash":"t","total_hash":"t"})", "duplicate field `total_hash` at line 1 column 30"},
      {"hashes", hashes, R"({"agent_version":null})", "invalid type: null, expected a string at line 1 column 21"},
      {"hashes", hashes, R"(["t",{}])", "invalid length 2, expected struct PythonModuleHashes with 5 elements at line 1 column 8"},
      {"hashes", hashes, R"(["t",{},1,"v",0,0])", "trailing characters at line 1 column 17"},
      // SelfVerificationResult
      {"self", self, R"({"binary_valid":true,"functions_valid":true,"valid":true,"binary_version":"v","target":"t","binary_hash":"h","functions_checked":0,"functions_passed":0})",
       "missing field `registry_reachable` at line 1 column 152"},
      {"self", self, R"({"target":"a","target":"b"})", "duplicate field `target` at line 1 column 22"},
      {"self", self, R"({"functions_checked":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 23"},
      {"self", self, R"([true,true,true,"v","t","h",null,0,0,true])",
       "invalid length 10, expected struct SelfVerificationResult with 11 elements at line 1 column 42"},
      // ModuleIntegritySummary
      {"summary", summary, R"({"total_manifest":1,"verified":1,"failed":0,"missing":0,"excluded":0})",
       "missing field `cross_validated` at line 1 column 69"},
      {"summary", summary, R"({"failed":0,"failed":0})", "duplicate field `failed` at line 1 column 20"},
      {"summary", summary, R"([1,2,3,4,5])", "invalid length 5, expected struct ModuleIntegritySummary with 6 elements at line 1 column 11"},
      {"summary", summary, R"([1,2,3,4,5,6,7])", "trailing characters at line 1 column 14"},
      // DiskAgentMismatch and RegistryMismatch
      {"disk", disk, R"({"disk_hash":"d","agent_hash":"a","registry_hash":"r"})", "missing field `registry_match` at line 1 column 54"},
      {"disk", disk, R"(["d","a","r"])", "invalid length 3, expected struct DiskAgentMismatch with 4 elements at line 1 column 13"},
      {"registry", registry, R"({"registry_hash":"r"})", "missing field `source` at line 1 column 21"},
      {"registry", registry, R"({"source":"a","source":"b"})", "duplicate field `source` at line 1 column 22"},
      {"registry", registry, R"(["r","disk"])", "invalid length 2, expected struct RegistryMismatch with 4 elements at line 1 column 12"},
      // FullAttestationResult
      {"result", result, result_ok, "<ok>"},
      {"result", result, R"({"valid":true,"level":1,"sources":)" + std::string(kSources) + "," + result_tail + "}",
       "missing field `timestamp` at line 1 column 254"},
      {"result", result, R"({"valid":true,"level":1,"valid":true})", "duplicate field `valid` at line 1 column 31"},
      {"result", result, R"({"valid":true,"level":256})", "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {"result", result, R"({"sources":null})", "invalid type: null, expected struct SourceCheckResult at line 1 column 15"},
      {"result", result, R"({"key_attestation":{"key_type":"k"}})", "missing field `hardware_type` at line 1 column 35"},
      {"result", result, R"({"checks_passed":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"result", result, R"([true,1])", "invalid length 10, expected struct FullAttestationResult with 17 elements at line 1 column 8"},
      {"result", result, result_ok + "x", "trailing characters at line 1 column 269"},
      {"request", request, "[]", "invalid length 0, expected struct FullAttestationRequest with 14 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.record << ": " << c.json;
}

template <class T>
std::string read_and_write(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? json::to_json(*r) : r.error().to_string();
}

// An array that ends early leaves every later member at its default, an optional one absent,
// except in the records whose array form holds every member.
TEST(AttestationRecordsJson, ArrayFormsThatStopEarlyTakeTheirDefaults) {
  const ReaderCase cases[] = {
      {"device", read_and_write<DeviceAttestationCheckResult>, R"(["ios",true])",
       R"({"platform":"ios","verified":true,"summary":"","error":null})"},
      {"integrity", read_and_write<IntegrityCheckResult>, "[null,null,true]",
       R"({"full":null,"spot":null,"registry_reachable":true,"manifest_version":null})"},
      {"key", read_and_write<KeyAttestationResult>, R"(["k","h",true,"v",false,"",true])",
       R"({"key_type":"k","hardware_type":"h","has_valid_signature":true,"binary_version":"v","running_in_vm":false,)"
       R"("classical_signature":"","pqc_available":true,"hardware_backed":false,"storage_mode":"",)"
       R"("ed25519_fingerprint":"","mldsa_fingerprint":null,"registry_key_status":"","platform_os":""})"},
      {"python", read_and_write<PythonIntegrityResult>, R"([true,1,1,0,true,null,"t","m",{},[],[]])",
       R"({"valid":true,"modules_checked":1,"modules_passed":1,"modules_failed":0,"total_hash_valid":true,)"
       R"("expected_total_hash":null,"actual_total_hash":"t","verification_mode":"m","failed_modules":{},)"
       R"("unexpected_modules":[],"missing_modules":[],"error":null})"},
      {"chain summary", read_and_write<ChainSummary>, R"([[0,0],0,"h"])",
       R"({"sequence_range":[0,0],"current_sequence":0,"current_hash":"h","oldest_entry":null,"newest_entry":null})"},
      {"self", read_and_write<SelfVerificationResult>, R"([true,true,true,"v","t","h",null,0,0,true])",
       "invalid length 10, expected struct SelfVerificationResult with 11 elements at line 1 column 42"},
      {"audit", read_and_write<AuditVerificationResult>, "[true,1,1,true,true,true,true,null,[],0]",
       "invalid length 10, expected struct AuditVerificationResult with 11 elements at line 1 column 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.record << ": " << c.json;
}

TEST(AttestationRecordsJson, KeyTypeAndStorageModeFollowTheirTables) {
  const std::pair<const char*, const char*> key_types[] = {
      {"active", "portal"},          {"rotated", "portal_rotated"}, {"revoked", "portal_revoked"},
      {"pending", "pending"},        {"not_found", "local"},        {"not_checked", "unverified"},
      {"error", "registry_unavailable"}, {"error: 503", "registry_unavailable"}, {"timeout", "unverified"},
      {"", "unverified"},            {"Active", "unverified"},
  };
  for (const auto& [status, want] : key_types) EXPECT_EQ(key_type_for_registry_status(status), want) << status;

  using keyring::HardwareType;
  EXPECT_EQ(storage_mode_for(HardwareType::TpmDiscrete), "TPM");
  EXPECT_EQ(storage_mode_for(HardwareType::TpmFirmware), "TPM");
  EXPECT_EQ(storage_mode_for(HardwareType::IosSecureEnclave), "Secure Enclave");
  EXPECT_EQ(storage_mode_for(HardwareType::MacOsSecureEnclave), "Secure Enclave");
  EXPECT_EQ(storage_mode_for(HardwareType::AndroidKeystore), "HW-AES-256-GCM (Android Keystore)");
  for (auto t : {HardwareType::AndroidStrongbox, HardwareType::IntelSgx, HardwareType::SoftwareOnly,
                 HardwareType::AwsCloudHsm, HardwareType::YubiHsm})
    EXPECT_EQ(storage_mode_for(t), "Software");
}

}  // namespace
}  // namespace kavro::core
