#include "update/internal/at_once.h"

#include <atomic>
#include <cstddef>
#include <thread>

namespace kov::update {

namespace fs = std::filesystem;

// Eight calls in flight keep a disk's queue busy without many idle threads.
constexpr std::size_t kCallsAtOnce = 8;

std::error_code ForEachAtOnce(const std::vector<fs::path>& paths,
                              const std::function<std::error_code(const fs::path&)>& each) {
  std::atomic<std::size_t> next{0};
  std::vector<std::error_code> failed(kCallsAtOnce);
  const auto call_some = [&](std::error_code& first_failure) {
    for (std::size_t i = 0; !first_failure && (i = next++) < paths.size();) {
      first_failure = each(paths[i]);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < failed.size() && t < paths.size(); ++t) {
      // Without a thread the calling one does its share.
      try {
        helpers.emplace_back(call_some, std::ref(failed[t]));
      } catch (const std::system_error&) {
        break;
      }
    }
    call_some(failed[0]);
  }
  for (const std::error_code& failure : failed) {
    if (failure) return failure;
  }
  return {};
}

}  // namespace kov::update
