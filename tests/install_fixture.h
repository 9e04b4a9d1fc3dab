#pragma once

// A small installation job over fresh folders, and the disk-changing operations of a run
// counted, failed or stopped one by one, for the tests that run whole installs.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/test_util.h"
#include "update/installer.h"
#include "update/internal/install_file_ops.h"

namespace kov::test {

// The installation lies at install_below inside the scratch folder; the backup folder does not
// exist until the run makes it.
struct InstallFixture {
  TempDir temp;
  update::UpdateJob job;
  std::vector<std::string> lines;
  decltype(update::InstallOptions::replace_file) replace;  // none: the system move

  explicit InstallFixture(const std::filesystem::path& install_below = "install") {
    job.parent_pid = 4242;
    job.install_dir = temp / install_below;
    job.staging_dir = temp / "staging";
    job.backup_dir = temp / "backup";
    job.manifest = temp / "manifest.txt";
    job.restart = job.install_dir / "bin" / "launcher.exe";
    job.log = temp / "updater.log";
    std::filesystem::create_directories(job.install_dir);
    std::filesystem::create_directories(job.staging_dir);
  }
  void Installed(const std::string& relative, std::string_view bytes) const {
    WriteFile(job.install_dir / relative, bytes);
  }
  void Manifest(std::string_view text) const { WriteFile(job.manifest, text); }
  // Stages each path with "new " + path and lists it, in order.
  void Update(const std::vector<std::string>& paths) const {
    std::string text;
    for (const auto& path : paths) {
      WriteFile(job.staging_dir / path, "new " + path);
      text += path + "\n";
    }
    Manifest(text);
  }
  update::InstallResult Run(bool relaunch = false,
                            const update::InstallFileOps& ops = update::SystemInstallFileOps()) {
    lines.clear();
    update::InstallOptions options{replace,
                                   [this](std::string_view line) { lines.emplace_back(line); }};
    return update::InstallFilesWith(job, options, relaunch, ops);
  }
  bool WorkFoldersExist() const {
    return std::filesystem::exists(job.backup_dir) || std::filesystem::exists(job.staging_dir);
  }
};

// One call of a disk-changing operation: its name and its paths (for sync_files the folder,
// then the files).
struct Call {
  std::string op;
  std::vector<std::filesystem::path> paths;
};

// The process dies: thrown by an operation before it touches the disk, it unwinds through the
// installer without any further file operation, as a kill stops every later step. (Failing
// every later operation instead would let the run go on reading, hashing and deciding, which a
// dead process does not.)
struct Killed {};

// Counts a run's disk-changing operations and fails the one at index `at` (or with `kill` stops
// the run dead there) and each that `picks` chooses, with `code`. Keeps what a power cut would
// lose: the files whose content was written but not yet flushed, the backups not yet synced (a
// backup may be a second name of its original, so it is lost whole), and the renames whose
// folder was not synced since.
struct Fault {
  int at = -1;
  bool kill = false;
  std::function<bool(const Call&)> picks = [](const Call&) { return false; };
  std::error_code code = std::make_error_code(std::errc::io_error);
  std::vector<Call> calls{};  // every call the run made, the failed one too

  struct Rename {
    std::filesystem::path from, to;
    std::optional<std::string> replaced;  // what `to` held before
  };
  std::set<std::filesystem::path> unflushed{}, unsynced_backups{};
  std::vector<Rename> unsynced{};
  std::optional<std::string> replaced{};  // by the rename under way

  update::InstallFileOps Wrap(update::InstallFileOps ops = update::SystemInstallFileOps()) {
    Wrap("copy", ops.copy_file);
    Wrap("back up", ops.back_up_file);
    Wrap("write", ops.write_file);
    Wrap("flush", ops.flush_file);
    Wrap("sync", ops.sync_files);
    Wrap("move", ops.move_file);
    Wrap("rename", ops.rename_file);
    Wrap("remove", ops.remove_file);
    Wrap("folders", ops.create_folders);
    Wrap("tree", ops.remove_tree);
    Wrap("sync folder", ops.sync_folder);
    Wrap("remove backup", ops.remove_backup);
    Wrap("restore", ops.restore_file);
    Wrap("remove folder", ops.remove_folder);
    return ops;
  }

  // What a power cut at the kill leaves: unflushed files empty, unsynced backups and renames
  // undone.
  void LoseUnflushed() const {
    for (const std::filesystem::path& backup : unsynced_backups) std::filesystem::remove(backup);
    for (const std::filesystem::path& file : unflushed) {
      if (std::filesystem::exists(file)) WriteFile(file, "");
    }
    for (auto r = unsynced.rbegin(); r != unsynced.rend(); ++r) {
      if (!std::filesystem::exists(r->to)) continue;  // the rename failed or was removed since
      WriteFile(r->from, ReadFile(r->to));
      if (r->replaced) WriteFile(r->to, *r->replaced);
      if (!r->replaced) std::filesystem::remove(r->to);
    }
  }

 private:
  static void AddPaths(Call& call, const std::filesystem::path& path) {
    call.paths.push_back(path);
  }
  static void AddPaths(Call& call, const std::vector<std::filesystem::path>& paths) {
    call.paths.insert(call.paths.end(), paths.begin(), paths.end());
  }
  static void AddPaths(Call&, std::string_view) {}

  template <typename... Args>
  void Wrap(const char* name, std::function<std::error_code(Args...)>& op) {
    op = [this, name, real = op](Args... args) {
      Call call{name, {}};
      (AddPaths(call, args), ...);
      calls.push_back(call);
      const bool chosen = std::ssize(calls) == at + 1;
      if (chosen && kill) throw Killed{};
      if (chosen || picks(call)) return code;
      const bool held = call.op == "rename" && std::filesystem::exists(call.paths[1]);
      replaced = held ? std::optional(ReadFile(call.paths[1])) : std::nullopt;
      const std::error_code failed = real(args...);
      if (!failed) Succeeded(call);
      return failed;
    };
  }

  void Succeeded(const Call& call) {
    const auto& paths = call.paths;
    if (call.op == "copy" || call.op == "write") unflushed.insert(paths.back());
    const bool moved = call.op == "move" || call.op == "rename";
    if (moved && unflushed.erase(paths[0]) > 0) unflushed.insert(paths[1]);
    if (call.op == "flush" || call.op == "remove") unflushed.erase(paths[0]);
    if (call.op == "back up") unsynced_backups.insert(paths[1]);
    if (call.op == "sync") {
      for (const std::filesystem::path& file : paths) {
        unflushed.erase(file), unsynced_backups.erase(file);
      }
    }
    if (call.op == "rename") unsynced.push_back({paths[0], paths[1], replaced});
    // A durable move syncs its folder too.
    const std::filesystem::path synced = call.op == "move" ? paths[1].parent_path() : paths[0];
    if (call.op == "sync folder" || call.op == "move") {
      std::erase_if(unsynced, [&](const Rename& r) { return r.to.parent_path() == synced; });
    }
  }
};

}  // namespace kov::test
