#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "ffi_test_support.hpp"
#include "kavro/core/digest.hpp"
#include "registry_servers.hpp"

namespace kavro::test {
namespace {

constexpr const char* kTotal = "sha256:04d4345e3c3a008a904ff2dd7b28d9d7895f962a38bee2724a3b714b0eab2d06";
constexpr const char* kRoute = "/v1/builds/1.0?project=demo";

std::string tagged(const std::string& content) { return "sha256:" + core::sha256_hex(content); }

std::string build_record(const std::string& files_json, const std::string& total) {
  return R"({"build_id":"b-1","version":"1.0","build_hash":"bh","file_manifest_hash":")" + total +
         R"(","file_manifest_count":2,"file_manifest_json":{"version":"1.0","files":)" + files_json + "}}";
}

// The primary loopback registry (trusted through the test seam) and a two-file tree.
class RegistryAndTree {
 public:
  bool start(const std::filesystem::path& dir, std::string& error) {
    if (!registries_.start(error)) return false;
    server = registries_.primary.get();
    root = dir / "tree";
    std::filesystem::create_directories(root / "dir");
    write_text(root / "a.txt", "A");
    write_text(root / "dir/b.txt", "B");
    return true;
  }
  void answer(int status, const std::string& body) {
    server->script(R"({"routes": {")" + std::string(kRoute) + R"(": [{"status": )" + std::to_string(status) +
                   R"(, "body": )" + json_str(body) + "}]}}");
  }
  std::string request() const {
    return R"({"root":)" + json_str(root.native()) + R"(,"project":"demo","binary_version":"1.0"})";
  }

  HttpsTestServer* server = nullptr;
  std::filesystem::path root;

 private:
  RegistryServers registries_;
};

struct Call {
  int32_t code;
  std::optional<std::string> json;
};

Call verify_tree(const std::string& request, const std::string& url) {
  char* out = nullptr;
  const int32_t code = kavro_verify_tree(request.c_str(), url.c_str(), &out);
  Call c{code, std::nullopt};
  if (out) {
    c.json = out;
    kavro_verify_free_string(out);
  }
  return c;
}

class TreeExport : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    std::string error;
    ASSERT_TRUE(env_.start(tmp_.path(), error)) << error;
  }
  RegistryAndTree env_;
};

TEST_F(TreeExport, MatchingTree) {
  env_.answer(200, build_record(R"({"a.txt":")" + tagged("A") + R"(","dir/b.txt":")" + tagged("B") + R"("})", kTotal));
  const Call c = verify_tree(env_.request(), env_.server->url() + "//");
  ASSERT_EQ(c.code, 0);
  ASSERT_TRUE(c.json);
  EXPECT_EQ(*c.json, std::string(R"({"valid":true,"files_checked":2,"files_passed":2,"failed_files":[],)") +
                         R"("missing_files":[],"total_hash":")" + kTotal + R"(","expected_total_hash":")" + kTotal +
                         R"(","registry_match":true,"project":"demo","binary_version":"1.0"})");
  ASSERT_EQ(env_.server->requests().size(), 1u);
  EXPECT_EQ(env_.server->requests()[0].path, kRoute);
  EXPECT_EQ(count_prefix("kavro_verify_tree invoked"), 1u);
  EXPECT_EQ(count("kavro_verify_tree complete, valid=true, registry_match=true, files_checked=2, files_passed=2, failed=0"),
            1u);
}

TEST_F(TreeExport, FindingsAndNotRegistered) {
  write_text(env_.root / "dir/b.txt", "changed");
  write_text(env_.root / "c.txt", "C");
  env_.answer(200, build_record(R"({"a.txt":")" + tagged("A") + R"(","dir/b.txt":")" + tagged("B") +
                                    R"(","gone.txt":")" + tagged("G") + R"("})",
                                kTotal));
  Call c = verify_tree(env_.request(), env_.server->url());
  ASSERT_EQ(c.code, 0);
  EXPECT_NE(c.json->find(R"("valid":false,"files_checked":3,"files_passed":1,"failed_files":[{"path":"c.txt","kind":"extra","computed_hash":")" +
                         tagged("C") + R"("},{"path":"dir/b.txt","kind":"mismatch","computed_hash":")" +
                         tagged("changed") + R"(","expected_hash":")" + tagged("B") +
                         R"("}],"missing_files":[{"path":"gone.txt","kind":"missing","expected_hash":")" + tagged("G") +
                         R"("}])"),
            std::string::npos)
      << *c.json;
  EXPECT_NE(c.json->find(R"("registry_match":false)"), std::string::npos);

  env_.answer(404, "{}");
  c = verify_tree(env_.request(), env_.server->url());
  ASSERT_EQ(c.code, 0);
  EXPECT_NE(c.json->find(R"("expected_total_hash":null,"registry_match":false,"registry_error":"not_yet_registered: )" +
                         env_.server->url(kRoute) + "\""),
            std::string::npos)
      << *c.json;
}

TEST_F(TreeExport, FailuresAndTheirCodes) {
  env_.answer(404, "{}");
  char sentinel = 0;
  char* out = &sentinel;
  const std::string url = env_.server->url();
  EXPECT_EQ(kavro_verify_tree(nullptr, url.c_str(), &out), -1);
  EXPECT_EQ(kavro_verify_tree(env_.request().c_str(), nullptr, &out), -1);
  EXPECT_EQ(kavro_verify_tree(env_.request().c_str(), url.c_str(), nullptr), -1);
  EXPECT_EQ(count("kavro_verify_tree: null argument"), 3u);

  struct Case {
    std::string request, url;
    int32_t code;
    std::string error;
  };
  const std::string missing = (tmp_.path() / "missing").native();
  const std::vector<Case> cases = {
      {"{}", url, -1, "kavro_verify_tree: parse request_json: missing field `root` at line 1 column 2"},
      {"{\"root\":\"a\xff\"}", url, -1,
       "kavro_verify_tree: request_json not UTF-8: invalid utf-8 sequence of 1 bytes from index 10"},
      {env_.request(), "https://127.0.0.1/\xc3", -1,
       "kavro_verify_tree: registry_url not UTF-8: incomplete utf-8 byte sequence from index 18"},
      {R"({"root":")" + missing + R"(","project":"demo","binary_version":"1.0"})", url, -99,
       "kavro_verify_tree: verify_tree: Integrity check error: walk_file_tree: " + missing + " is not a directory"},
      // A root holding a NUL names no directory, not the one before the NUL; the NUL shows as U+FFFD.
      {R"({"root":")" + env_.root.native() + R"(\u0000/../../etc","project":"demo","binary_version":"1.0"})", url, -99,
       "kavro_verify_tree: verify_tree: Integrity check error: walk_file_tree: " + env_.root.native() +
           "\xEF\xBF\xBD/../../etc is not a directory"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    EXPECT_EQ(kavro_verify_tree(c.request.c_str(), c.url.c_str(), &out), c.code) << c.error;
    EXPECT_TRUE(has(1, c.error)) << c.error;
  }
  EXPECT_EQ(out, &sentinel);  // never written on failure

  // Extra keys are ignored; a registry that cannot be reached, or an empty URL, is reported in
  // the result with code 0.
  const std::string extra = R"({"root":")" + env_.root.native() +
                            R"(","project":"demo","binary_version":"1.0","include_roots":[],"other":[1,{"x":null}]})";
  for (const std::string& bad_url : {"https://127.0.0.1:" + std::to_string(refused_port()), std::string()}) {
    logs_.clear();
    const Call c = verify_tree(extra, bad_url);
    ASSERT_EQ(c.code, 0) << bad_url;
    EXPECT_NE(c.json->find(R"("valid":false,"files_checked":2,"files_passed":0)"), std::string::npos) << *c.json;
    EXPECT_NE(c.json->find(R"("registry_error":"HTTPS error: )"), std::string::npos) << *c.json;
    EXPECT_EQ(count_prefix("verify_tree: registry fetch failed: HTTPS error: "), 1u) << bad_url;
  }
}

// A registry URL with credentials: the request carries them, and no text or log line of any
// level shows the password.
class TreeExportAtTrace : public TreeExport {
 protected:
  const char* log_filter() const override { return "trace"; }
};

TEST_F(TreeExportAtTrace, CredentialsInTheRegistryUrlAuthenticateAndAreNeverShown) {
  const std::string secret = "S3CRET-PW";
  const std::string bare = env_.server->url();  // https://127.0.0.1:<port>
  const std::string with_credentials = "https://svc:" + secret + "@" + bare.substr(std::string("https://").size()) + "/";
  env_.server->script(std::string(R"({"routes": {")") + kRoute +
                      R"(": [{"status": 404}, {"status": 500}, {"status": 429, "headers": [["Retry-After", "3"]]}]}})");
  const std::string shown = bare + kRoute;
  const std::string expected_errors[] = {
      "not_yet_registered: " + shown,
      "HTTPS error: Registry HTTP error: 500 (" + shown + ")",
  };
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    const Call c = verify_tree(env_.request(), with_credentials);
    ASSERT_EQ(c.code, 0);
    ASSERT_TRUE(c.json);
    EXPECT_EQ(c.json->find(secret), std::string::npos) << *c.json;
    const auto at = c.json->find(R"("registry_error":")");
    ASSERT_NE(at, std::string::npos) << *c.json;
    errors.push_back(c.json->substr(at + 18, c.json->find('"', at + 18) - at - 18));
  }
  EXPECT_EQ(errors[0], expected_errors[0]);
  EXPECT_EQ(errors[1], expected_errors[1]);
  EXPECT_NE(errors[2].find(shown), std::string::npos) << errors[2];

  const auto requests = env_.server->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Basic c3ZjOlMzQ1JFVC1QVw==");  // base64 of "svc:S3CRET-PW"
  }
  std::size_t lines_with_url = 0;
  for (const auto& l : logs_.lines()) {
    EXPECT_EQ(l.message.find(secret), std::string::npos) << l.level << " " << l.message;
    EXPECT_EQ(l.target.find(secret), std::string::npos) << l.target;
    lines_with_url += l.message.find(shown) != std::string::npos;
  }
  EXPECT_TRUE(has(4, "Fetching build from " + shown));
  EXPECT_TRUE(has(3, "verify_tree: registry has no build entry for 1.0 (" + shown + ")"));
  EXPECT_GE(lines_with_url, 3u);
}

// An include root holding a NUL names nothing and is skipped like one that does not exist,
// whatever lies before the NUL.
TEST_F(TreeExport, IncludeRootWithNulIsSkipped) {
  env_.answer(404, "{}");
  const std::string request = R"({"root":")" + env_.root.native() +
                              R"(","include_roots":["dir\u0000/../..","dir"],"project":"demo","binary_version":"1.0"})";
  const Call c = verify_tree(request, env_.server->url());
  ASSERT_EQ(c.code, 0);
  EXPECT_NE(c.json->find(R"("files_checked":1,)"), std::string::npos) << *c.json;
  const std::string only_nul = R"({"root":")" + env_.root.native() +
                               R"(","include_roots":["dir\u0000/../.."],"project":"demo","binary_version":"1.0"})";
  const Call none = verify_tree(only_nul, env_.server->url());
  ASSERT_EQ(none.code, 0);
  EXPECT_NE(none.json->find(R"("files_checked":0,)"), std::string::npos) << *none.json;
}

// The outcome of one kavro_verify_tree call made in a child process whose limit on open files
// is 1024, far below the number of walk roots.
Call verify_tree_under_file_limit(const std::string& request, const std::string& url) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1000, std::nullopt};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1001, std::nullopt};
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(120);  // a stuck child ends the test instead of hanging it
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    char* json = nullptr;
    const int32_t code = kavro_verify_tree(request.c_str(), url.c_str(), &json);
    std::string reply = std::to_string(code) + "\n" + (json ? json : "");
    for (std::size_t done = 0; done < reply.size();) {
      const ssize_t n = ::write(out[1], reply.data() + done, reply.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::size_t nl = reply.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || nl == std::string::npos) return {-1002, std::nullopt};
  return {std::stoi(reply.substr(0, nl)), reply.substr(nl + 1)};
}

// Walk roots cost no open file each: 1,500 of them, all naming one directory or each its own,
// are walked under a limit of 1024 open files.
TEST(TreeExportFileLimit, ManyIncludeRootsUnderALowLimitOnOpenFiles) {
  TempDir dir;
  const auto root = dir / "tree";
  std::filesystem::create_directories(root / "same");
  write_text(root / "same/f.txt", "F");
  std::string same, distinct;
  for (int i = 0; i < 1500; ++i) {
    // Formatted, not concatenated: GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside
    // std::string's insert for "d" + std::to_string(i), which cannot happen.
    const std::string name = fmt::format("d{}", i);
    std::filesystem::create_directories(root / name);
    write_text(root / name / "f.txt", name);
    same += std::string(i ? "," : "") + R"("same")";
    distinct += std::string(i ? "," : "") + "\"" + name + "\"";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(refused_port());
  const auto request = [&](const std::string& include) {
    return R"({"root":")" + root.native() + R"(","include_roots":[)" + include +
           R"(],"project":"demo","binary_version":"1.0"})";
  };
  struct Case {
    std::string include;
    const char* files_checked;
  };
  for (const Case& c : {Case{same, R"("files_checked":1,)"}, Case{distinct, R"("files_checked":1500,)"}}) {
    const Call call = verify_tree_under_file_limit(request(c.include), url);
    ASSERT_EQ(call.code, 0) << c.files_checked;
    ASSERT_TRUE(call.json);
    EXPECT_NE(call.json->find(c.files_checked), std::string::npos) << call.json->substr(0, 200);
    EXPECT_NE(call.json->find(R"("registry_error":"HTTPS error: )"), std::string::npos);
  }
}

// No handle, no kavro_verify_init in this process: the export works on its own, also from
// several threads at once.
TEST(TreeExportWithoutInit, WorksBeforeAnyInitAndOnSeveralThreads) {
  TempDir dir;
  RegistryAndTree env;
  std::string error;
  ASSERT_TRUE(env.start(dir.path(), error)) << error;
  env.answer(200, build_record(R"({"a.txt":")" + tagged("A") + R"(","dir/b.txt":")" + tagged("B") + R"("})", kTotal));
  std::vector<Call> calls(4);
  std::vector<std::thread> threads;
  for (auto& call : calls) threads.emplace_back([&] { call = verify_tree(env.request(), env.server->url()); });
  for (auto& t : threads) t.join();
  for (const auto& c : calls) {
    ASSERT_EQ(c.code, 0);
    EXPECT_NE(c.json->find(R"("registry_match":true)"), std::string::npos) << *c.json;
  }
}

}  // namespace
}  // namespace kavro::test
