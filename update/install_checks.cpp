/*
 * Validates an update job before any installed file is touched. It checks the job's folders and
 * paths, the manifest of files to install, the program to restart, the optional list of files to
 * remove, and the current state of each target. Every check returns a Failure holding a sentence
 * for the user and, when the disk could not be read, its error; the first failure ends the check.
 * LoadManifest fills the entries that FindRestartProgram, LoadRemovals and InspectTargets take.
 * InspectTargets also records new folders, whether each target exists and each staged size.
 */
#include "update/internal/install_checks.h"

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "update/internal/entry_state.h"
#include "update/internal/install_journal.h"
#include "update/internal/installer_platform.h"
#include "update/internal/manifest_text.h"
#include "update/internal/path_rules_platform.h"
#include "update/internal/process_platform.h"
#include "update/internal/utf8.h"
#include "update/process.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;

// Any error counts as not a folder, so an unreadable folder is refused as missing.
bool IsExistingFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(platform::SystemPath(path), ec);
}

bool FoldersOverlap(const UpdateJob& job) {
  const fs::path* const pairs[][2] = {
      {&job.staging_dir, &job.install_dir}, {&job.install_dir, &job.staging_dir},
      {&job.backup_dir, &job.install_dir},  {&job.install_dir, &job.backup_dir},
      {&job.backup_dir, &job.staging_dir},  {&job.staging_dir, &job.backup_dir}};
  // Each pair appears in both orders because PathIsWithin asks whether the first lies within the
  // second. For example, staging /a/s under install /a fails the first pair.
  for (const auto& pair : pairs) {
    if (PathIsWithin(*pair[0], *pair[1])) return true;
  }
  return false;
}

// A refusal carries no error code, which sets a broken rule apart from a disk that could not be
// read.
Failure Refusal(std::string sentence) { return {std::move(sentence), {}}; }

Failure UnexpectedFile(std::string_view relative_path) {
  return Refusal("The installation has an unexpected file at " + std::string(relative_path) + ".");
}

// A single relative path gives the staged, target and backup paths under the three job folders.
ManifestEntry MakeEntry(const UpdateJob& job, const std::string& relative) {
  const fs::path relative_path = PathFromUtf8(relative);  // text the manifest's rules accepted
  return {relative, (job.staging_dir / relative_path).native(),
          (job.install_dir / relative_path).native(), (job.backup_dir / relative_path).native()};
}

// The installation and staging folders, each resolved once for all the manifest's lines.
struct ManifestRoots {
  PathsBelow install;
  PathsBelow staging;
};

// The checks that need the disk, the staged file among them, in the order their sentences take.
MaybeFailure CheckEntryOnDisk(const ManifestEntry& entry, ManifestRoots& roots) {
  std::error_code cause;
  // A read error outranks every fault, and a protected name is refused before the staged file is
  // even looked at.
  const TargetFault fault = CheckTarget(entry.target_path(), roots.install, cause);
  if (cause) return CannotInspect(entry.relative_path, cause);
  if (fault == TargetFault::Protected) {
    return Refusal(ProtectedPathSentence("The update manifest", entry.relative_path));
  }
  // A staged path that PathsBelow does not place within staging, or that is not a plain file,
  // reads as missing from the update.
  if (!roots.staging.Contains(entry.staged_path(), cause) ||
      !IsRegularFile(entry.staged_path(), cause)) {
    if (cause) return CannotInspect(entry.relative_path, cause);
    return Refusal("The update is missing " + entry.relative_path + ".");
  }
  // Outside and link faults are reported only after the staged check. A line naming an absent file
  // is therefore reported as missing first.
  if (fault == TargetFault::Outside) {
    return Refusal("The update manifest points outside the installation.");
  }
  if (fault == TargetFault::ThroughLink) {
    return Refusal("The installation contains a link that the update will not follow.");
  }
  return std::nullopt;
}

// A resolved relative path in the form in which this platform's file systems compare names.
fs::path::string_type FoldedKey(const std::string& resolved) {
  fs::path::string_type key;
  for (const fs::path& element : PathFromUtf8(resolved)) {
    key += platform::FoldedElement(element);
    key += '/';
  }
  return key;
}

// Where a removal may not go, as the file system resolves it.
MaybeFailure CheckRemovalOnDisk(const ManifestEntry& removal, PathsBelow& install,
                                const std::set<fs::path::string_type>& installed) {
  // A removal has no staged file, so only the target's faults are checked, followed by a clash
  // with an installed file.
  std::error_code cause;
  const TargetFault fault = CheckTarget(removal.target_path(), install, cause);
  if (cause) return CannotInspect(removal.relative_path, cause);
  if (fault == TargetFault::Protected) {
    return Refusal(ProtectedPathSentence("The removal list", removal.relative_path));
  }
  if (fault == TargetFault::Outside) {
    return Refusal("The removal list points outside the installation.");
  }
  if (fault == TargetFault::ThroughLink) {
    return Refusal("The installation contains a link that the update will not follow.");
  }
  // Both sides are compared resolved and folded. A removal that names an installed file through
  // another spelling is still refused.
  const std::string resolved = install.ResolvedRelativePath(removal.target_path(), cause);
  if (cause) return CannotInspect(removal.relative_path, cause);
  if (installed.contains(FoldedKey(resolved))) {
    return Refusal("The update both installs and removes " + removal.relative_path + ".");
  }
  return std::nullopt;
}

// Whether the restart program is the entry's target as the file system resolves both, which
// also matches a restart path written with a short name.
bool IsResolvedRestartProgram(const UpdateJob& job, const std::string& restart,
                              const ManifestEntry& entry, std::error_code& cause) {
  // An empty result, which CheckTarget treats as outside the installation, never counts as a
  // match.
  const std::string target = ResolvedRelativePath(entry.target_path(), job.install_dir, cause);
  return !cause && !target.empty() && target == restart;
}

}  // namespace

// These checks read only the job and a few paths, before the manifest is opened. Their order
// decides which sentence a job with several faults receives.
MaybeFailure CheckJob(const UpdateJob& job) {
  if (job.parent_pid == 0) return Refusal("The update job has no launcher process.");
  // Every path must be absolute by the platform's rule, including the log and restart program,
  // which are used only later.
  for (const fs::path* path : {&job.install_dir, &job.staging_dir, &job.backup_dir, &job.manifest,
                               &job.restart, &job.log}) {
    if (!platform::IsAbsoluteJobPath(*path)) {
      return Refusal("The update job contains a relative path.");
    }
  }
  // The backup folder is not required to exist; the backup creates it with its first copy.
  if (!IsExistingFolder(job.install_dir) || !IsExistingFolder(job.staging_dir)) {
    return Refusal("The update job names a missing folder.");
  }
  if (FoldersOverlap(job)) {
    return Refusal(
        "The update staging and backup folders must be separate from the installation and each "
        "other.");
  }
  if (PathIsWithin(job.manifest, job.install_dir) || PathIsWithin(job.log, job.install_dir)) {
    return Refusal("The update job must not write into the installation before replacement.");
  }
  if (!IsRegularFile(job.manifest)) return Refusal("The update manifest is missing.");
  std::error_code cause;
  // A resolution error is reported with its cause. Only a clean "not within" answer is a refusal.
  if (!PathIsWithin(job.restart, job.install_dir, cause)) {
    if (cause) return Failure{"Cannot inspect the restart program.", cause};
    return Refusal("The restart program is outside the installation.");
  }
  // Else the new launcher would be refused after the install, and the previous one after it.
  if (!CanPassArguments(job.restart, job.args)) return Refusal(std::string(kBatchUnsafe));
  return std::nullopt;
}

MaybeFailure LoadManifest(const UpdateJob& job, Entries& entries) {
  // Opened in binary, so each line reaches ManifestText with its line ending bytes unchanged.
  std::ifstream in(platform::SystemPath(job.manifest), std::ios::binary);
  if (!in) return Refusal("Cannot read the update manifest.");
  ManifestText text;
  ManifestRoots roots{PathsBelow(job.install_dir), PathsBelow(job.staging_dir)};
  std::string line;
  while (std::getline(in, line)) {
    std::string normalized;
    std::string refused;
    // Refused ends the load with ManifestText's own sentence, and Skip moves on. Otherwise
    // normalized holds the relative path for the entry.
    const ManifestText::Verdict verdict = text.Take(line, normalized, refused);
    if (verdict == ManifestText::Verdict::Refused) return Refusal(std::move(refused));
    if (verdict == ManifestText::Verdict::Skip) continue;
    ManifestEntry entry = MakeEntry(job, normalized);
    if (MaybeFailure failure = CheckEntryOnDisk(entry, roots)) return failure;
    entries.push_back(std::move(entry));
    // Checked after the push, so kMaxManifestEntries entries pass and one more is refused.
    if (entries.size() > kMaxManifestEntries) {
      return Refusal("The update manifest holds too many files.");
    }
  }
  // A manifest whose lines were all skipped also counts as empty.
  if (entries.empty()) return Refusal("The update manifest is empty.");
  return std::nullopt;
}

// Requires the restart program to be one of the installed files. It is matched first by its
// written path, then as the file system resolves it.
MaybeFailure FindRestartProgram(const UpdateJob& job, const Entries& entries) {
  // Without a text form it cannot name an entry either.
  const std::string relative =
      TryUtf8Path(job.restart.lexically_relative(job.install_dir)).value_or("");
  std::string normalized;
  // A relative path that NormalizeRelativePath rejects is refused before any entry is compared.
  if (!NormalizeRelativePath(relative, normalized, nullptr)) {
    return Refusal("The restart program is not inside the installation.");
  }
  // A textual match needs no disk access; each entry is resolved only when none matches.
  for (const ManifestEntry& entry : entries) {
    if (entry.relative_path == normalized) return std::nullopt;
  }
  std::error_code cause;
  const std::string restart = ResolvedRelativePath(job.restart, job.install_dir, cause);
  if (cause) return CannotInspect(normalized, cause);
  for (const ManifestEntry& entry : entries) {
    if (IsResolvedRestartProgram(job, restart, entry, cause)) return std::nullopt;
    if (cause) return CannotInspect(entry.relative_path, cause);
  }
  return Refusal("The update does not contain the launcher program.");
}

// absent counts listed files that are already missing. It is only ever increased, never reset
// here.
MaybeFailure LoadRemovals(const UpdateJob& job, const Entries& entries, Entries& removals,
                          std::size_t& absent) {
  // With no removal list there is nothing to check, and absent stays as it was.
  if (job.remove.empty()) return std::nullopt;
  PathsBelow install(job.install_dir);
  // Installed targets are keyed resolved and folded, so removals are compared against the same
  // form.
  std::set<fs::path::string_type> installed;
  for (const ManifestEntry& entry : entries) {
    std::error_code cause;
    const std::string resolved = install.ResolvedRelativePath(entry.target_path(), cause);
    if (cause) return CannotInspect(entry.relative_path, cause);
    installed.insert(FoldedKey(resolved));
  }
  ManifestText text("The removal list", true);
  for (const std::string& line : job.remove) {
    std::string normalized;
    std::string refused;
    const ManifestText::Verdict verdict = text.Take(line, normalized, refused);
    if (verdict == ManifestText::Verdict::Refused) return Refusal(std::move(refused));
    if (verdict == ManifestText::Verdict::Skip) continue;
    ManifestEntry removal = MakeEntry(job, normalized);
    // A removal has no staged copy. target_existed is set because only files found present are
    // kept below.
    removal.staged.clear();
    removal.target_existed = removal.removal = true;
    if (MaybeFailure refused_on_disk = CheckRemovalOnDisk(removal, install, installed)) {
      return refused_on_disk;
    }
    std::error_code unreadable;
    switch (QueryEntry(removal.target_path(), unreadable)) {
      case EntryState::Missing:
        // A listed file that is already gone is counted and dropped instead of failing the update.
        ++absent;
        continue;
      case EntryState::Unknown:
        return CannotInspect(removal.relative_path, unreadable);
      case EntryState::Other:
        return Refusal("The removal list names something other than a plain file: " +
                       removal.relative_path + ".");
      case EntryState::RegularFile:
        break;
    }
    removals.push_back(std::move(removal));
    // Same limit as the manifest, counted only over files that exist.
    if (removals.size() > kMaxManifestEntries) {
      return Refusal("The removal list holds too many files.");
    }
  }
  return std::nullopt;
}

// A path that cannot be asked is refused by its sentence alone, like every refusal of this phase.
MaybeFailure InspectTargets(const UpdateJob& job, Entries& entries,
                            std::vector<std::string>& new_folders) {
  // Each folder prefix is queried once across all entries. For example, a/b/x and a/b/y ask about
  // a and a/b once.
  std::set<std::string, std::less<>> folders_seen;
  for (ManifestEntry& entry : entries) {
    const std::string_view relative = entry.relative_path;
    // Every prefix ending before a '/' is a folder, so a/b/c yields a, then a/b.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string_view folder = relative.substr(0, slash);
      if (!folders_seen.emplace(folder).second) continue;
      std::error_code unreadable;
      switch (QueryEntry(job.install_dir / PathFromUtf8(folder), unreadable)) {
        case EntryState::Missing:
          // A parent prefix is always met before its child, so new folders are recorded parents
          // first.
          new_folders.emplace_back(folder);
          break;
        case EntryState::Unknown:
          return Refusal("Cannot inspect " + std::string(folder) + ".");
        case EntryState::RegularFile:
          return UnexpectedFile(folder);
        case EntryState::Other:  // a folder: links on the way were refused with the manifest
          break;
      }
    }
    std::error_code unreadable;
    const EntryState state = QueryEntry(entry.target_path(), unreadable);
    // The staged size is read for every entry, even when the target is missing. Either read error
    // refuses the entry.
    entry.staged_size = fs::file_size(platform::SystemPath(entry.staged_path()), unreadable);
    if (state == EntryState::Unknown || unreadable) {
      return Refusal("Cannot inspect " + entry.relative_path + ".");
    }
    if (state == EntryState::Other) return UnexpectedFile(entry.relative_path);
    // Other was refused above, so only a plain file or nothing remains here.
    entry.target_existed = state == EntryState::RegularFile;
  }
  return std::nullopt;
}

// On a read error it returns None with cause set, so callers test cause first. A protected name
// wins over an empty result, and a link on the way is checked last.
TargetFault CheckTarget(const fs::path& target, PathsBelow& install, std::error_code& cause) {
  const std::string resolved = install.ResolvedRelativePath(target, cause);
  if (cause) return TargetFault::None;
  if (IsProtectedRelativePath(resolved)) return TargetFault::Protected;
  if (resolved.empty()) return TargetFault::Outside;
  if (install.HasReparseAncestor(target)) return TargetFault::ThroughLink;
  return TargetFault::None;
}

}  // namespace kov::update
