#include "updater/driver.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "update/internal/install_file_ops.h"
#include "update/internal/utf8.h"
#include "update/process.h"
#include "update/update_job.h"

namespace kov::update {
namespace {

constexpr int kExitParentStillRunning = 3;
constexpr int kExitRejected = 4;
constexpr int kExitNotRestored = 8;
constexpr int kExitRecoveryFailed = 10;

using NativeWord = std::filesystem::path::string_type;

// Every line is flushed before the next step, so that a run that dies half-way still leaves
// its story behind. A first log that cannot be opened silently loses the lines.
class UpdateLog {
 public:
  explicit UpdateLog(const std::filesystem::path& file) : first_(file), stream_(file, kMode) {}

  // The runs whose own log cannot be written are the ones support most needs to read, so their
  // lines go on in the first log, after a line that says why.
  void SwitchTo(const std::filesystem::path& file) {
    stream_.close();
    stream_.clear();
    stream_.open(file, kMode);
    if (stream_.is_open()) return;
    stream_.clear();
    stream_.open(first_, kMode);
    Write("log switch failed: Cannot open the job's log file " + TryUtf8Path(file).value_or("?") +
          ".");
  }

  void Write(std::string_view line) {
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.put('\n');
    stream_.flush();
  }

  int Finish(int exit_code) {
    Write("exit code: " + std::to_string(exit_code));
    return exit_code;
  }

 private:
  static constexpr std::ios::openmode kMode = std::ios::out | std::ios::app | std::ios::binary;
  std::filesystem::path first_;
  std::ofstream stream_;
};

// The word after the last flag that has one; every other word is ignored.
std::filesystem::path ValueAfter(const std::vector<NativeWord>& words, std::string_view flag) {
  const NativeWord wanted = std::filesystem::path(flag).native();
  std::filesystem::path value;
  std::size_t i = 1;
  while (i + 1 < words.size()) {
    if (words[i] == wanted) {
      value = words[i + 1];
      i += 2;
    } else {
      ++i;
    }
  }
  return value;
}

bool HasWord(const std::vector<NativeWord>& words, std::string_view word) {
  const NativeWord wanted = std::filesystem::path(word).native();
  return std::find(words.begin() + std::min<std::size_t>(1, words.size()), words.end(), wanted) !=
         words.end();
}

std::filesystem::path FirstLogPath(const std::filesystem::path& job_path) {
  return job_path.parent_path() / "updater.log";
}

// Logs the job path and reads the job. A path without a UTF-8 form cannot be shown in the
// log, so it ends the run like an unreadable job instead of escaping as an exception.
std::optional<UpdateJob> TakeJob(const std::filesystem::path& job_path, UpdateLog& log,
                                 std::string& error) {
  const auto shown = TryUtf8Path(job_path);
  if (!shown) {
    error = "The update job path cannot be written as UTF-8 text.";
    return std::nullopt;
  }
  log.Write("job: " + *shown);
  return ReadUpdateJob(job_path, error);
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined;
}

void LogJob(const UpdateJob& job, UpdateLog& log) {
  log.Write("install root: " + Utf8Path(job.install_dir));
  log.Write("staging root: " + Utf8Path(job.staging_dir));
  log.Write("manifest: " + Utf8Path(job.manifest));
  log.Write("restart executable: " + Utf8Path(job.restart));
  log.Write("restart arguments: " + JoinArguments(job.args));
}

void RestartPreviousLauncher(const UpdateJob& job, UpdateLog& log) {
  std::string error;
  if (LaunchApplication(job.restart, job.args, job.install_dir, error, true)) {
    log.Write("previous launcher restarted");
  } else {
    log.Write("could not restart the previous launcher: " + error);
  }
}

// Every check of a run before its first change, and nothing else.
int Check(const UpdateJob& job, UpdateLog& log) {
  InstallOptions options;
  options.log = [&log](std::string_view line) { log.Write(line); };
  const InstallResult result = CheckInstallFiles(job, options);
  log.Write("check result: " +
            (result.status == InstallStatus::Installed ? std::string("success") : result.error));
  return ExitCodeForInstallStatus(result.status);
}

int Install(const UpdateJob& job, const std::filesystem::path& job_path, const InstallFileOps& ops,
            UpdateLog& log) {
  InstallOptions options;
  options.log = [&log](std::string_view line) { log.Write(line); };
  const InstallResult result = InstallFilesWith(job, options, true, ops);
  if (result.status == InstallStatus::Installed) {
    log.Write("install result: success");
    log.Write("update installed and restarted");
    std::error_code ignored;
    std::filesystem::remove(job_path, ignored);
  } else {
    log.Write("install result: " + result.error);
    RestartPreviousLauncher(job, log);
  }
  return ExitCodeForInstallStatus(result.status);
}

// A fault of ours, or exhausted memory, told in one line.
std::string FaultLine(std::string_view what) {
  const std::string shown = IsValidUtf8(what) ? std::string(what) : "?";
  return "run failed: The update helper stopped at an unexpected fault (" + shown + ").";
}

// One run from its log's first line to its exit code, and the way out of it when something of
// ours fails.
class HelperRun {
 public:
  HelperRun(const std::filesystem::path& job_path, bool check_only, const HelperSettings& settings,
            UpdateLog& log)
      : job_path_(job_path), check_only_(check_only), settings_(settings), log_(log) {}

  int Go() {
    log_.Write("kov-updater starting");
    std::string error;
    job_ = TakeJob(job_path_, log_, error);
    if (!job_) {
      log_.Write("job read failed: " + error);
      return log_.Finish(kExitNoUsableJob);
    }
    // A job refused for its log still tells why, in the first log.
    if (IsUsableJobLog(*job_)) log_.SwitchTo(job_->log);
    LogJob(*job_, log_);
    if (check_only_) return log_.Finish(Check(*job_, log_));

    log_.Write("waiting for parent pid " + std::to_string(job_->parent_pid));
    if (!WaitForProcess(job_->parent_pid, static_cast<int>(settings_.parent_wait.count()), error)) {
      log_.Write("parent wait failed: " + error);
      return log_.Finish(kExitParentStillRunning);
    }
    log_.Write("parent exited");
    parent_exited_ = true;
    return log_.Finish(Install(*job_, job_path_, settings_.ops, log_));
  }

  // A fault of ours is no refusal, and whatever it left is told: an installation that holds the
  // record of an unfinished update is restored by the next run, as after an incomplete rollback.
  int Abandon(std::string_view what) {
    log_.Write(FaultLine(what));
    if (!job_) return log_.Finish(kExitNoUsableJob);
    const int exit_code =
        IsInterruptedUpdatePending(job_->install_dir) ? kExitNotRestored : kExitRejected;
    if (parent_exited_) RestartPreviousLauncher(*job_, log_);
    return log_.Finish(exit_code);
  }

 private:
  const std::filesystem::path& job_path_;
  const bool check_only_;
  const HelperSettings& settings_;
  UpdateLog& log_;
  std::optional<UpdateJob> job_;
  bool parent_exited_ = false;
};

// Recovers an interrupted update of the installation, if one is pending, and nothing else. The
// log, when given, lies outside the installation like a job's.
int RecoverInstallation(const std::filesystem::path& install_dir,
                        const std::filesystem::path& log_file) {
  UpdateJob where;
  where.install_dir = install_dir;
  where.log = log_file;
  if (!platform::IsAbsoluteJobPath(install_dir) || (!log_file.empty() && !IsUsableJobLog(where))) {
    return kExitNoUsableJob;
  }
  UpdateLog log(log_file);
  log.Write("kov-updater starting");
  const std::optional<std::string> shown = TryUtf8Path(install_dir);
  log.Write("recover: " + shown.value_or("?"));
  try {
    if (!IsInterruptedUpdatePending(install_dir)) {
      log.Write("nothing to recover");
      return log.Finish(0);
    }
    std::string error;
    const bool recovered = RecoverInterruptedUpdate(
        install_dir, [&log](std::string_view line) { log.Write(line); }, error);
    return log.Finish(recovered ? 0 : kExitRecoveryFailed);
  } catch (const std::exception& fault) {
    log.Write(FaultLine(fault.what()));
    return log.Finish(kExitRecoveryFailed);
  }
}

}  // namespace

int ExitCodeForInstallStatus(InstallStatus status) {
  switch (status) {
    case InstallStatus::Installed:
      return 0;
    case InstallStatus::BackupFailed:
      return 5;
    case InstallStatus::RolledBack:
      return 6;
    case InstallStatus::RestartFailedRolledBack:
      return 7;
    case InstallStatus::RollbackFailed:
      return 8;
    case InstallStatus::RestartFailedRollbackFailed:
      return 9;
    case InstallStatus::RecoveryFailed:
      return kExitRecoveryFailed;
    case InstallStatus::Rejected:
      break;
  }
  return kExitRejected;
}

int RunUpdateHelper(const std::vector<NativeWord>& words, const HelperSettings& settings) {
  // Only a log that cannot be written any more gets here: its lines are lost, not the run's end.
  try {
    const std::filesystem::path install_dir = ValueAfter(words, "--recover");
    if (!install_dir.empty()) return RecoverInstallation(install_dir, ValueAfter(words, "--log"));
    const std::filesystem::path job_path = ValueAfter(words, "--job");
    if (job_path.empty()) return kExitNoUsableJob;
    UpdateLog log(FirstLogPath(job_path));
    HelperRun run(job_path, HasWord(words, "--check"), settings, log);
    try {
      return run.Go();
    } catch (const std::exception& fault) {
      return run.Abandon(fault.what());
    } catch (...) {
      return run.Abandon("");
    }
  } catch (...) {
    return kExitNoUsableJob;
  }
}

}  // namespace kov::update
