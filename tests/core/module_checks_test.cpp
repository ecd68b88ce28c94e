/*
 * Tests the module integrity check and the two attestation steps built on it. run_module_integrity
 * walks every path in a build record's file manifest, hashes the file under the agent root when it
 * may be read, looks the path up in the agent's own hash map, and sorts it into verified, missing
 * or mismatch groups with counts, a summary and log lines; record_module_step then folds that
 * result into a FullAttestationResult. The Python step first chooses agent-supplied module hashes
 * or hashes computed by walking the agent root, then checks them against a total hash or module by
 * module against the record. put, h and record_of build the files, digests and records the cases
 * share.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_integrity_fixtures.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;

// Creates any missing parent directories first, so nested paths such as kavro_engine/l.py can be
// written in one call.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_text(p, content);
}

// Plain hex SHA-256 of the text with no "sha256:" prefix; cases add the prefix themselves where
// they test it.
std::string h(const std::string& s) { return sha256_hex(s); }

// Wraps a file map in a record whose version and structured-manifest version are both 2.1.0, which
// the results and log lines echo back.
BuildRecord record_of(FileDigestMap files) {
  BuildRecord b;
  b.version = "2.1.0";
  b.file_manifest_json.form = StructuredFileManifest{"2.1.0", std::move(files)};
  return b;
}

// All leading "./" pairs are stripped first and leading slashes after, with no second pass: ".//x"
// loses "./" and then "/" to give "x", but "/./x" has no leading "./", so only its slash goes and
// "./x" remains. Inner "./" and ".." stay, and "./" alone becomes empty.
TEST(NormalizeModulePath, StripsLeadingDotSlashThenSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.py", "a/b.py"},   {"./a.py", "a.py"},     {"././a.py", "a.py"}, {".//x", "x"},
      {"/./x", "./x"},        {"//a", "a"},           {"a/./b", "a/./b"},   {"../a", "../a"},
      {"./", ""},             {"", ""},               {".a", ".a"},         {"./../x", "../x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_module_path(in), out) << in;
}

// Every class of the module check in one tree, with the agent's hashes and the registry's.
TEST(ModuleIntegrity, ClassesEveryRegisteredFile) {
  // Nine files go on disk, the registry lists twelve paths and the agent reports eleven, so each
  // path's class follows from which sources hold it and which digests agree. For example dm.py
  // holds "x" on disk, the registry has h("x") and the agent h("z"), so disk and registry agree
  // against the agent and it lands in disk_agent_mismatch with registry_match "disk".
  TempDir d;
  const fs::path root = d / "agent";
  for (const auto& [rel, content] : std::map<std::string, std::string>{
           {"fs.py", "fs"}, {"both.py", "both"}, {"rd.py", "x"}, {"rb.py", "x"}, {"dm.py", "x"}, {"da.py", "x"},
           {"dn.py", "x"}, {"kavro_engine/l.py", "l"}, {"kavro_engine/bare.py", "bare"}}) {
    put(root / rel, content);
  }
  // The agent keys "./fs.py" and "kavro_engine/bare.py" are spelled differently from the
  // registry's "fs.py" and "bare.py", and "extra/unlisted.py" appears in no record at all.
  const std::map<std::string, std::string> agent = {
      {"ag.py", h("ag")},       {"both.py", h("both")}, {"ra.py", h("x")},
      {"rb.py", h("x")},        {"dm.py", h("z")},      {"da.py", h("y")},
      {"dn.py", h("q")},        {"kavro_engine/l.py", h("l")}, {"kavro_engine/bare.py", "sha256:" + h("bare")},
      {"extra/unlisted.py", h("u")}, {"./fs.py", h("fs")}};
  // The registry's "sha256:" prefix on fs.py still compares equal to the bare hex from disk and
  // agent, while the agent's prefixed digest for bare.py does not; "./kavro_engine/l.py" is read
  // from disk at kavro_engine/l.py yet reported under its registry spelling.
  const BuildRecord record = record_of({{"fs.py", "sha256:" + h("fs")},
                                        {"ag.py", h("ag")},
                                        {"both.py", h("both")},
                                        {"gone.py", h("gone")},
                                        {"rd.py", h("y")},
                                        {"ra.py", h("y")},
                                        {"rb.py", h("y")},
                                        {"dm.py", h("x")},
                                        {"da.py", h("y")},
                                        {"dn.py", h("r")},
                                        {"./kavro_engine/l.py", h("l")},
                                        {"bare.py", h("bare")}});
  test::LogRecorder logs;
  const ModuleIntegrityResult r = run_module_integrity(record, root.native(), &agent);

  struct Case {
    std::string path, where;
  };
  const std::vector<Case> classes = {
      {"fs.py", "cross_validated"},       // the agent's "./fs.py" matches by the third lookup
      {"ag.py", "agent_verified"},        {"both.py", "cross_validated"},
      {"gone.py", "missing"},             {"rd.py", "registry:disk"},
      {"ra.py", "registry:agent"},        {"rb.py", "registry:both"},
      {"dm.py", "disk_agent:disk"},       {"da.py", "disk_agent:agent"},
      {"dn.py", "disk_agent:neither"},    {"./kavro_engine/l.py", "cross_validated"},
      {"bare.py", "registry:agent"},      // found by the third lookup; not on disk under that path, and
                                          // the agent's digest keeps its prefix, so it differs
  };
  // Looks a path up in each result group in a fixed order and returns the first hit, appending the
  // mismatch's source or registry_match so one string names both the group and the kind of
  // disagreement.
  auto where = [&](const std::string& p) -> std::string {
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), p) != v.end(); };
    if (in(r.filesystem_verified)) return "filesystem_verified";
    if (in(r.agent_verified)) return "agent_verified";
    if (in(r.cross_validated)) return "cross_validated";
    if (in(r.missing)) return "missing";
    if (r.registry_mismatch.contains(p)) return "registry:" + r.registry_mismatch.at(p).source;
    if (r.disk_agent_mismatch.contains(p)) return "disk_agent:" + r.disk_agent_mismatch.at(p).registry_match;
    return "nowhere";
  };
  for (const auto& c : classes) EXPECT_EQ(where(c.path), c.where) << c.path;

  // Each mismatch holds the disk digest, the agent digest, the registry digest and which side
  // disagreed; a side with no copy is nullopt, as disk is for ra.py and agent is for rd.py.
  EXPECT_EQ(r.registry_mismatch.at("ra.py"), (RegistryMismatch{std::nullopt, h("x"), h("y"), "agent"}));
  EXPECT_EQ(r.registry_mismatch.at("rd.py"), (RegistryMismatch{h("x"), std::nullopt, h("y"), "disk"}));
  EXPECT_EQ(r.disk_agent_mismatch.at("dn.py"), (DiskAgentMismatch{h("x"), h("q"), h("r"), "neither"}));
  // The matched set holds registry paths, so an agent path found only by its tail is still
  // reported as unexpected.
  EXPECT_THAT(r.unexpected, ElementsAre("extra/unlisted.py", "kavro_engine/bare.py"));
  EXPECT_TRUE(r.excluded.empty());
  EXPECT_FALSE(r.valid);
  // Twelve registry paths: 4 verified (ag.py by the agent alone; fs.py, both.py and l.py
  // cross-validated), 7 failed (4 registry mismatches plus 3 disk/agent ones) and 1 missing; these
  // counts fill the summary and the info line, and the 7 failures make the result invalid.
  EXPECT_EQ(r.manifest_file_count, 12u);
  EXPECT_EQ(r.summary, (ModuleIntegritySummary{12, 4, 7, 1, 0, 3}));
  EXPECT_EQ(r.manifest_version, "2.1.0");
  EXPECT_EQ(r.error, "7 files failed integrity check");
  EXPECT_EQ(test::logged(log::Level::Info, "run_module_integrity"),
            std::vector<std::string>{"run_module_integrity (pre-fetched): verified=4, failed=7, missing=1"});

  FullAttestationResult run;
  // Folding counts the module check as one check, passed only when valid, and adds one error per
  // non-empty mismatch group, disk/agent before registry, each giving the group's size.
  record_module_step(r, run);
  EXPECT_EQ(run.checks_total, 1u);
  EXPECT_EQ(run.checks_passed, 0u);
  EXPECT_THAT(run.errors, ElementsAre("Module integrity: 3 disk/agent mismatches", "Module integrity: 4 registry mismatches"));
  EXPECT_EQ(run.module_integrity, r);
}

// Registered paths that would lead out of the agent root are never read, even when the file
// they reach would match, and neither are links that lead out of it or special files; links
// that stay inside the root are the agent's own tree and are read.
TEST(ModuleIntegrity, ReadsNothingOutsideTheRoot) {
  // Outside the root sits outside.py, whose digest the registry lists under many spellings: parent
  // references, an absolute path, an absolute link, a relative link, a directory link to the
  // parent, plus a FIFO named pipe.py.
  TempDir d;
  const fs::path root = d / "agent";
  put(root / "inside.py", "in");
  put(d / "outside.py", "secret");
  fs::create_symlink(d / "outside.py", root / "link.py");
  fs::create_symlink("../outside.py", root / "relative-link.py");
  fs::create_directory_symlink(d.path(), root / "up");
  // self points back at the root and same.py at a sibling file, so both stay inside the root and
  // are followed.
  fs::create_directory_symlink(".", root / "self");
  fs::create_symlink("inside.py", root / "same.py");
  // A FIFO is neither a regular file nor a link, and opening it for reading waits for a writer, so
  // a check that opened it would hang here.
  ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0644), 0);
  const std::string secret = h("secret");
  const std::string abs_outside = (d / "outside.py").native();
  // Each outside-bound entry carries the real digest of outside.py, so any one that were read
  // would show up as verified rather than missing.
  const BuildRecord record = record_of({{"../outside.py", secret},
                                        {"./../outside.py", secret},
                                        {"inside/../../outside.py", secret},
                                        {"/" + abs_outside, secret},
                                        {"", secret},
                                        {"./", secret},
                                        {"link.py", secret},
                                        {"relative-link.py", secret},
                                        {"up/outside.py", secret},
                                        {"pipe.py", secret},
                                        {"self", secret},
                                        {"inside.py", h("in")},
                                        {"self/inside.py", h("in")},
                                        {"same.py", h("in")}});
  test::LogRecorder logs;
  const ModuleIntegrityResult r = run_module_integrity(record, root.native(), nullptr);
  EXPECT_THAT(r.filesystem_verified, ElementsAre("inside.py", "same.py", "self/inside.py"));
  // Eleven of the fourteen paths are missing; the doubled-slash absolute path is missing without a
  // warning, and the other ten are warned about in the record's sorted key order.
  EXPECT_EQ(r.missing.size(), 11u);
  EXPECT_TRUE(r.registry_mismatch.empty());
  // Missing files alone leave the result valid.
  EXPECT_TRUE(r.valid);
  const auto warn = [](const std::string& quoted) {
    return "run_module_integrity: registry path " + quoted + " does not name a file inside the agent root; not read";
  };
  EXPECT_EQ(test::logged(log::Level::Warn),
            (std::vector<std::string>{warn("\"\""), warn("\"../outside.py\""), warn("\"./\""),
                                      warn("\"./../outside.py\""), warn("\"inside/../../outside.py\""),
                                      warn("\"link.py\""), warn("\"pipe.py\""), warn("\"relative-link.py\""),
                                      warn("\"self\""), warn("\"up/outside.py\"")}));
}

// An agent root whose text holds a NUL names no directory: nothing is read, not even below
// the part before the NUL.
TEST(ModuleIntegrity, AgentRootWithNulIsNotExamined) {
  TempDir d;
  put(d / "agent/inside.py", "in");
  const BuildRecord record = record_of({{"inside.py", h("in")}});
  // Passing the explicit length 3 keeps the embedded NUL; built from the literal alone, the string
  // would end at it.
  const std::string root = (d / "agent").native() + std::string("\0/x", 3);
  // Were the root cut at the NUL it would name the agent directory, where inside.py exists and
  // matches; instead the file is reported missing.
  const ModuleIntegrityResult r = run_module_integrity(record, root, nullptr);
  EXPECT_TRUE(r.filesystem_verified.empty());
  EXPECT_THAT(r.missing, ElementsAre("inside.py"));
}

TEST(ModuleIntegrity, StepWithoutRecordOrInputs) {
  test::LogRecorder logs;
  FullAttestationRequest q;
  q.agent_version = "2.1.0";
  // With no build record the step fails before checking anything, logs step 3 as FAILED with the
  // error text, and returns that error instead of a result.
  auto failed = run_module_step(nullptr, q);
  ASSERT_FALSE(failed);
  EXPECT_THAT(test::logged(log::Level::Warn),
              ElementsAre("VERIFY STEP 3/6 COMPLETE: FAILED (HTTPS error: No build record available (pre-fetch failed))"));
  FullAttestationResult run;
  // Folding a failed step adds one "Module integrity error" line, counts no check and stores no
  // result, unlike a completed check, which is counted even when it fails.
  record_module_step(std::move(failed), run);
  EXPECT_THAT(run.errors, ElementsAre("Module integrity error: HTTPS error: No build record available (pre-fetch failed)"));
  EXPECT_EQ(run.checks_total, 0u);
  EXPECT_FALSE(run.module_integrity);

  // No agent root and no agent hashes: everything missing, and still valid.
  const BuildRecord record = record_of({{"a.py", h("a")}, {"b.py", h("b")}});
  // With no agent_root and no agent hashes nothing is read, so both files are missing, none is
  // verified and the result is still valid; the info line gives the request version, the file
  // count and zero agent hashes.
  auto r = run_module_step(&record, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->missing.size(), 2u);
  EXPECT_EQ(r->summary.verified, 0u);
  EXPECT_THAT(test::logged(log::Level::Info, "VERIFY STEP 3/6"), ElementsAre("VERIFY STEP 3/6 COMPLETE: OK (0/2 verified)"));
  EXPECT_THAT(test::logged(log::Level::Info, "run_module_integrity (pre-fetched): version"),
              ElementsAre("run_module_integrity (pre-fetched): version=2.1.0, files=2, agent_hashes=0"));
}

// ---- Python module check ----

FullAttestationRequest python_request(std::optional<PythonModuleHashes> hashes, std::optional<std::string> expected,
                                      std::optional<std::string> root = std::nullopt) {
  FullAttestationRequest q;
  q.python_hashes = std::move(hashes);
  q.expected_python_hash = std::move(expected);
  q.agent_root = std::move(root);
  return q;
}

// module_count is read from the map before it is moved into module_hashes, since a moved-from map
// may no longer hold its entries. The fixed computed_at lets cases tell supplied hashes from
// computed ones.
PythonModuleHashes supplied(std::map<std::string, std::string> modules, std::string total = "t") {
  PythonModuleHashes p;
  p.total_hash = std::move(total);
  p.module_count = modules.size();
  p.module_hashes = std::move(modules);
  p.agent_version = "2.1.0";
  p.computed_at = 1700000000;
  return p;
}

TEST(PythonIntegrity, ChoosesSuppliedOrComputedHashesOrSkips) {
  test::LogRecorder logs;
  FullAttestationResult run;
  // With neither supplied hashes nor an agent root the step is skipped and sets no
  // python_integrity.
  auto none = run_python_step(python_request(std::nullopt, std::nullopt), nullptr, run);
  EXPECT_EQ(none.choice.skip_reason, "no python_hashes and no agent_root");
  EXPECT_FALSE(run.python_integrity);

  TempDir d;
  // A root with no Python packages under it also skips and warns, naming the kavro_engine/ and
  // kavro_adapters/ packages it expected; skipped steps add neither a check nor an error.
  auto empty = run_python_step(python_request(std::nullopt, std::nullopt, d.path().native()), nullptr, run);
  EXPECT_EQ(empty.choice.skip_reason, "tree-walk found no python modules under agent_root");
  EXPECT_THAT(test::logged(log::Level::Warn),
              ElementsAre("Python tree-walk produced 0 modules under " + d.path().native() +
                          " (expected kavro_engine/ and/or kavro_adapters/ packages)"));
  EXPECT_THAT(test::logged(log::Level::Info, "VERIFY STEP 5/6"),
              ElementsAre("VERIFY STEP 5/6 COMPLETE: SKIP (no python_hashes and no agent_root)",
                          "VERIFY STEP 5/6 COMPLETE: SKIP (tree-walk found no python modules under agent_root)"));
  EXPECT_EQ(run.checks_total, 0u);
  EXPECT_TRUE(run.errors.empty());

  put(d / "kavro_engine/e.py", "e");
  put(d / "kavro_adapters/a.py", "a");
  auto q = python_request(std::nullopt, std::nullopt, d.path().native());
  q.agent_version = "2.1.0";
  // choose_python_hashes can be called on its own to inspect the choice without running the step.
  const PythonHashesChoice computed = choose_python_hashes(q);
  ASSERT_TRUE(computed.chosen);
  EXPECT_EQ(computed.chosen->source, "synthesized from agent_root");
  const PythonModuleHashes& p = computed.chosen->hashes;
  // The total is the SHA-256 of one "path:hash" line per module in path order, joined by newlines:
  // "kavro_adapters/a.py:" plus h("a"), a newline, then "kavro_engine/e.py:" plus h("e").
  EXPECT_EQ(p.total_hash, h("kavro_adapters/a.py:" + h("a") + "\nkavro_engine/e.py:" + h("e")));
  EXPECT_EQ(p.module_count, 2u);
  EXPECT_EQ(p.agent_version, "2.1.0");
  // computed_at is stamped when the walk runs, so it is later than the fixed value supplied()
  // uses.
  EXPECT_GT(p.computed_at, 1700000000);
  EXPECT_EQ(p.module_hashes.at("kavro_engine/e.py"), h("e"));

  // A walk error is logged and skips the step; an unprivileged reader cannot open 0000 files.
  put(d / "kavro_engine/locked.py", "l");
  // The tree root becomes readable and searchable by others so an unprivileged reader can walk it,
  // while locked.py gets no permissions at all.
  fs::permissions(d.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(d / "kavro_engine/locked.py", fs::perms::none);
  // As an unprivileged reader, one unreadable file fails the whole walk: no hashes are chosen, the
  // skip reason equals the empty-tree one, and the OS error is logged as a warning.
  EXPECT_TRUE(test::run_unprivileged([&] {
    test::LogRecorder::clear();
    const auto choice = choose_python_hashes(q);
    return !choice.chosen && choice.skip_reason == "tree-walk found no python modules under agent_root" &&
           test::logged(log::Level::Warn) ==
               std::vector<std::string>{"Python tree-walk of " + d.path().native() +
                                        " failed: Permission denied (os error 13)"};
  }));

  // Supplied hashes win over the agent root.
  q.python_hashes = supplied({{"x.py", h("x")}});
  EXPECT_EQ(choose_python_hashes(q).chosen->source, "agent-supplied");
}

TEST(PythonIntegrity, WithoutBuildRecord) {
  struct Case {
    std::optional<std::string> expected;
    std::string mode;
    bool valid;
    std::vector<std::string> errors;
  };
  // Without a build record the mode depends only on expected_python_hash: none gives record_only,
  // which passes, and a given value is compared with the supplied total_hash "t", so "t" passes
  // and "T" fails.
  for (const Case& c : std::vector<Case>{{std::nullopt, "record_only", true, {}},
                                         {"t", "total_hash_only", true, {}},
                                         {"T", "total_hash_only", false, {"Python total_hash mismatch"}}}) {
    FullAttestationResult run;
    const auto q = python_request(supplied({{"a.py", h("a")}, {"b.py", h("b")}}), c.expected);
    run_python_step(q, nullptr, run);
    ASSERT_TRUE(run.python_integrity);
    const PythonIntegrityResult& r = *run.python_integrity;
    EXPECT_EQ(r.verification_mode, c.mode);
    EXPECT_EQ(r.valid, c.valid);
    // Both modules count as checked and passed in every mode here; only the total hash decides
    // validity, and the step counts as one check either way.
    EXPECT_EQ(r.modules_checked, 2u);
    EXPECT_EQ(r.modules_passed, 2u);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.checks_total, 1u);
    EXPECT_EQ(run.checks_passed, c.valid ? 1u : 0u);
    EXPECT_EQ(r.error, c.valid ? std::nullopt : std::optional<std::string>("Total hash mismatch"));
  }
}

TEST(PythonIntegrity, ModuleByModuleAgainstTheRecord) {
  test::LogRecorder logs;
  // Only .py entries of the record take part: notes.txt appears nowhere in the result, while ".py"
  // counts and is reported missing.
  const BuildRecord record = record_of({{"kavro_engine/ok.py", "sha256:" + h("ok")},
                                        {"pkg/kavro_engine/deep.py", h("deep")},
                                        {"bad.py", h("good")},
                                        {"stripped.py", h("s")},
                                        {"prefixed.py", h("p")},
                                        {"gone.py", h("g")},
                                        {"notes.txt", h("n")},
                                        {".py", h("dot")}});
  // The supplied total "total" equals the expected one, so total_hash_valid holds even though
  // modules fail.
  const auto hashes = supplied({{"kavro_engine/ok.py", h("ok")},
                                {"kavro_engine/deep.py", h("deep")},
                                {"bad.py", h("evil")},
                                {"kavro_adapters/stripped.py", h("s")},
                                {"prefixed.py", "sha256:" + h("p")},
                                {"stray.py", h("stray")}},
                               "total");
  auto q = python_request(hashes, "total");
  q.agent_version = "2.1.0";  // the run counts through its errors, not here
  FullAttestationResult run;
  run_python_step(q, &record, run);
  ASSERT_TRUE(run.python_integrity);
  const PythonIntegrityResult& r = *run.python_integrity;
  EXPECT_EQ(r.verification_mode, "individual_modules");
  // Of six agent modules 3 pass (kavro_engine/ok.py once the record's "sha256:" prefix is dropped,
  // and kavro_engine/deep.py and kavro_adapters/stripped.py against record entries under other
  // paths), 2 fail and stray.py is unexpected; the record paths those two matched are still listed
  // as missing.
  EXPECT_EQ(r.modules_checked, 6u);
  EXPECT_EQ(r.modules_passed, 3u);
  EXPECT_EQ(r.modules_failed, 2u);
  EXPECT_TRUE(r.total_hash_valid);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.failed_modules.at("bad.py"), "hash mismatch (manifest: bad.py): got " + h("evil").substr(0, 16) +
                                               "..., expected " + h("good").substr(0, 16) + "...");
  // The agent's own "sha256:" prefix is kept, so equal hex still fails, and its 16-character
  // preview is the 7-character prefix plus 9 hex digits.
  EXPECT_EQ(r.failed_modules.at("prefixed.py"), "hash mismatch (manifest: prefixed.py): got sha256:" +
                                                    h("p").substr(0, 9) + "..., expected " + h("p").substr(0, 16) + "...");
  EXPECT_THAT(r.unexpected_modules, ElementsAre("stray.py"));
  EXPECT_THAT(r.missing_modules, ElementsAre(".py", "gone.py", "pkg/kavro_engine/deep.py", "stripped.py"));
  EXPECT_EQ(r.error, "2 modules failed hash verification");
  EXPECT_THAT(run.errors, ElementsAre("Python module integrity: 2 modules failed"));
  // This failure adds an error but leaves both counters at zero, unlike the failed total-hash case
  // without a record, which counts one check.
  EXPECT_EQ(run.checks_total, 0u);
  EXPECT_EQ(run.checks_passed, 0u);
  // The path-format line samples the first three agent paths and the first three manifest paths in
  // sorted order.
  EXPECT_THAT(test::logged(log::Level::Info, "Python module path formats"),
              ElementsAre("Python module path formats - agent: [\"bad.py\", \"kavro_adapters/stripped.py\", "
                          "\"kavro_engine/deep.py\"], manifest: [\".py\", \"bad.py\", \"gone.py\"]"));
  EXPECT_THAT(test::logged(log::Level::Info, "VERIFY STEP 5/6"),
              ElementsAre("VERIFY STEP 5/6 COMPLETE: FAILED (3/6 modules passed)"));
}

}  // namespace
}  // namespace kavro::core
