// The JSON Lines mirror of the audit trail, read from a real file as the audit export does.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "kavro/core/audit/audit_sources.hpp"

namespace {

// One scratch path per process, built once on the first call. It uses TMPDIR, or /tmp when TMPDIR
// is unset or empty, and includes the pid so parallel fuzzing processes do not share a file.
std::string scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kavro-fuzz-audit-" + std::to_string(::getpid()) + ".jsonl";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_path();
  // O_TRUNC makes each input replace the previous one completely; a file that cannot be opened
  // ends the run as a property failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) kavro::fuzz::property_failed("scratch file", path);
  std::size_t done = 0;
  // write may store fewer bytes than asked, so it loops until all input is written. A zero or
  // negative return counts as a failure.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) kavro::fuzz::property_failed("scratch write", path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Checked only when the file parses: entries must come back in non-decreasing sequence order,
  // and equal numbers are allowed.
  if (auto entries = kavro::core::read_audit_from_jsonl(path)) {
    for (std::size_t i = 1; i < entries->size(); ++i) {
      kavro::fuzz::require((*entries)[i - 1].sequence_number <= (*entries)[i].sequence_number, "entries sorted by sequence");
    }
  }
  ::unlink(path.c_str());
  return 0;
}
