// Feeds arbitrary bytes to the job reader as a job file's text: it never throws or crashes, and
// what it accepts is a job the helper can use without a path cut short.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "update/internal/update_job_text.h"
#include "update/internal/utf8.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string error = "stale";
  const auto job = kov::update::ParseUpdateJob(in, error);
  if (!job) {
    Require(!error.empty() && error.back() == '.');
    return 0;
  }
  Require(error == "stale");  // the caller clears it; success leaves it alone
  Require(job->parent_pid != 0);
  for (const auto* path : {&job->install_dir, &job->staging_dir, &job->backup_dir, &job->manifest,
                           &job->restart, &job->log}) {
    const auto text = kov::update::TryUtf8Path(*path);
    Require(text.has_value() && !HoldsNul(*text));
  }
  for (const std::string& arg : job->args) Require(!HoldsNul(arg));
  return 0;
}
