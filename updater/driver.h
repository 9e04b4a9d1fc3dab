#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "update/installer.h"
#include "update/internal/install_file_ops.h"

namespace kov::update {

// The exit code of a run that had no usable job (also a command line that cannot be split).
inline constexpr int kExitNoUsableJob = 2;

// The process exit code for an install outcome: 6 and 7 mean the previous files are back,
// 8 and 9 that they are not all back; anything unknown counts as a refusal.
int ExitCodeForInstallStatus(InstallStatus status);

// What a run takes besides its words: the installer's file operations and how long it waits
// for the launcher. The program takes these; tests fail operations and shorten the wait.
struct HelperSettings {
  InstallFileOps ops = SystemInstallFileOps();
  std::chrono::milliseconds parent_wait{120000};
};

// One whole run of the update helper. words are the command-line words in the platform's
// native text, the program name first; the result is the process exit code. "--job <file>"
// installs; with "--check" it only makes the checks before the first change; "--recover
// <installation> [--log <file>]" only recovers an interrupted update. Nothing is thrown:
// a fault of the helper's own (exhausted memory among them) ends the run with a failure line,
// the previous launcher started once the launcher has exited, and exit code 8 when the
// installation holds the record of an unfinished update (the next run restores it), else 4.
int RunUpdateHelper(const std::vector<std::filesystem::path::string_type>& words,
                    const HelperSettings& settings = {});

}  // namespace kov::update
