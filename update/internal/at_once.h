#pragma once

// Internal: calls that mostly wait for the disk, made several at a time.

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace kov::update {

// Calls each for every path on a few threads at once, for calls that mostly wait for the disk,
// which serves concurrent waits together; the first failure, after which no call starts.
std::error_code ForEachAtOnce(
    const std::vector<std::filesystem::path>& paths,
    const std::function<std::error_code(const std::filesystem::path&)>& each);

}  // namespace kov::update
