#include "update/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/install_fixture.h"
#include "tests/test_util.h"
#include "update/internal/install_file_ops.h"
#include "update/process.h"
#include "update/update_job.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::Snapshot;
using test::Tree;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ReplaceFile = decltype(InstallOptions::replace_file);

std::string Pid() { return std::to_string(CurrentProcessId()); }

struct Fixture : test::InstallFixture {
  test::Fault fault;
  InstallResult Run(bool relaunch = false) { return InstallFixture::Run(relaunch, fault.Wrap()); }
};

// Moves a folder away to real and leaves a link to it in its place.
void Relink(const fs::path& folder, const fs::path& real) {
  fs::rename(folder, real);
  fs::create_directory_symlink(real, folder);
}

// Every refusal before the first change: the outcome's sentence, at most the count of the
// manifest's entries in the log, and not a byte changed in the scratch folder.
TEST(InstallerChecks, RefuseEachFaultyJobOrManifestBeforeAnyChange) {
  const std::string relative = "The update job contains a relative path.";
  const std::string missing = "The update job names a missing folder.";
  const std::string apart =
      "The update staging and backup folders must be separate from the installation and each "
      "other.";
  const std::string inside =
      "The update job must not write into the installation before replacement.";
  const std::string unsafe = "The update manifest contains an unsafe path (";
  const std::string no_launcher = "The update does not contain the launcher program.";
  const std::string reserved =
      "The update manifest contains a name reserved for the update helper: ";
  const std::string through = "The installation contains a link that the update will not follow.";
  using Arrange = std::function<void(Fixture&)>;
  const auto listing = [](std::string text) -> Arrange {
    return [text](Fixture& f) { f.Manifest(text); };
  };
  const auto staged = [](std::string path) -> Arrange {
    return [path](Fixture& f) { f.Update({path, "bin/launcher.exe"}); };
  };
  const struct {
    Arrange arrange;
    std::string error;
    int counted = 0;     // the manifest was read whole: its entries, counted
    bool links = false;  // needs real links: POSIX only
  } cases[] = {
      // clang-format off
      {[](Fixture& f) { f.job.parent_pid = 0, f.job.install_dir = "install"; },
       "The update job has no launcher process."},  // before the relative path
      {[](Fixture& f) { f.job.staging_dir = "staging"; }, relative},
#ifdef _WIN32
      {[](Fixture& f) { f.job.log = "C:update"; }, relative},
      {[](Fixture& f) { f.job.log = "\\update"; }, relative},
      {[](Fixture& f) { f.job.restart = f.job.install_dir / "run.cmd", f.job.args = {"a\nb"}; },
       "The program is a batch file, and its path or an argument holds a character that cannot be "
       "passed to it safely."},
#endif
      {[](Fixture& f) { f.job.install_dir = f.temp / "none"; }, missing},
      {[](Fixture& f) { f.job.install_dir = f.job.manifest; }, missing},
      {[](Fixture& f) { f.job.staging_dir = f.temp / "none"; }, missing},
      {[](Fixture& f) { f.job.staging_dir = f.job.install_dir; }, apart},
      {[](Fixture& f) { fs::create_directory(f.job.staging_dir = f.job.install_dir / "s"); }, apart},
      {[](Fixture& f) { f.job.backup_dir = f.job.staging_dir / "b"; }, apart},
      {[](Fixture& f) { f.job.backup_dir = f.temp.path(); }, apart},
      {[](Fixture& f) { f.job.manifest = f.job.install_dir / "m.txt"; }, inside},
      {[](Fixture& f) { fs::create_directory(f.job.manifest = f.temp / "mdir"); },
       "The update manifest is missing."},
      {[](Fixture& f) { f.job.restart = f.temp / "launcher.exe"; },
       "The restart program is outside the installation."},
      {listing("\xEF\xBB\xBF" "bin/launcher.exe\n"), "The update is missing \xEF\xBB\xBF" "bin/launcher.exe."},
      {listing("bin/launcher.exe\r\r\n"), unsafe + "invalid character in path)."},  // one CR is kept
      {listing("bin/launcher.exe\n../x\n"), unsafe + "path traversal)."},
      {listing("saves/x.sav\n"), "The update manifest contains a protected path: saves/x.sav."},
      {listing("bin/launcher.exe\ndata/absent.txt\n"), "The update is missing data/absent.txt."},
      {listing("data\n"), "The update is missing data."},
      // what the disk holds in the way: a file where a folder must be, a folder where a file goes
      {[](Fixture& f) { f.Installed("data/old", "x"), f.Update({"bin/launcher.exe", "data/old/new.txt"}); },
       "The installation has an unexpected file at data/old.", 2},
      {[](Fixture& f) { f.Update({"bin/launcher.exe", "data/dir"}), fs::create_directories(f.job.install_dir / "data/dir"); },
       "The installation has an unexpected file at data/dir.", 2},
      {listing("bin/launcher.exe\ndata/\xFF.txt\n"), "The update manifest contains a path that is not valid UTF-8."},
      {listing("\r\n\n\r\n"), "The update manifest is empty."},
      {staged(".kov-update-journal"), reserved + ".kov-update-journal."},
      {staged("data/.KOV-Update-lock"), reserved + "data/.KOV-Update-lock."},
      {listing("data/a.txt\n"), no_launcher, 1},
      {[](Fixture& f) {  // a launcher not yet installed is matched by its exact name
         fs::remove_all(f.job.install_dir / "bin");
         f.Manifest("Bin/Launcher.exe\n");
       }, no_launcher, 1},
      {[](Fixture& f) { f.job.restart = f.job.install_dir / ".." / "install" / "bin" / "launcher.exe"; },
       "The restart program is not inside the installation.", 1},
      {[](Fixture& f) { Relink(f.job.install_dir / "data", f.job.install_dir / "real"); }, through, 0, true},
      {[](Fixture& f) { Relink(f.job.install_dir, f.temp / "real"); }, through, 0, true},
      {[](Fixture& f) { fs::create_symlink(f.temp / "elsewhere", f.job.install_dir / "data" / "a.txt"); },
       "The update manifest points outside the installation.", 0, true},
      {[](Fixture& f) { Relink(f.job.staging_dir / "data", f.temp / "staged-elsewhere"); },
       "The update is missing data/a.txt.", 0, true},
      // the removal list, held to the manifest's rules and against it
      {[](Fixture& f) { f.job.remove = {"../x"}; },
       "The removal list contains an unsafe path (path traversal).", 1},
      {[](Fixture& f) { f.Installed("data/a.txt", "a"), f.job.remove = {"data/a.txt", "data/./a.txt"}; },
       "The removal list names data/a.txt twice.", 1},
      {[](Fixture& f) { f.job.remove = {"bin/launcher.exe"}; },
       "The update both installs and removes bin/launcher.exe.", 1},
      {[](Fixture& f) { f.job.remove = {"data"}; },
       "The removal list names something other than a plain file: data.", 1},
      {[](Fixture& f) {
         f.Manifest("bin/launcher.exe\n");
         fs::create_symlink(f.temp / "elsewhere", f.job.install_dir / "data" / "a.txt");
         f.job.remove = {"data/a.txt"};
       }, "The removal list points outside the installation.", 1, true},
      {[](Fixture& f) {
         f.Manifest("bin/launcher.exe\n");
         Relink(f.job.install_dir / "data", f.job.install_dir / "real");
         f.job.remove = {"data/x.txt"};
       }, through, 1, true},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.links && test::RunningUnderWine()) continue;  // Wine shows links without reparse tags
    Fixture f;
    f.Installed("bin/launcher.exe", "old");
    test::WriteFile(f.temp / "elsewhere", "outside");
    f.Update({"bin/launcher.exe", "Bin/Launcher.exe", "data/a.txt"});
    fs::create_directories(f.job.staging_dir / "data" / "sub");
    fs::create_directories(f.job.install_dir / "data");
    f.Manifest(c.links ? "bin/launcher.exe\ndata/a.txt\n" : "bin/launcher.exe\n");
    c.arrange(f);
    const Tree before = Snapshot(f.temp.path());
    const InstallResult result = f.Run();
    EXPECT_EQ(result.status, InstallStatus::Rejected);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(f.lines, c.counted ? std::vector{"manifest entries: " + std::to_string(c.counted)}
                                 : std::vector<std::string>{});
    EXPECT_EQ(Snapshot(f.temp.path()), before);
  }
}

TEST(InstallerManifest, AcceptsTenThousandFilesAndStopsAtTheNextOne) {
  Fixture f;
  std::string listed;
  for (int i = 0; i <= 10000; ++i) {
    const std::string path = "f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt";
    test::WriteFile(f.job.staging_dir / path, "x");
    if (i < 10000) listed += path + "\n";
  }
  f.Manifest(listed);  // the launcher is not listed, so the run stops before the disk work
  EXPECT_EQ(f.Run().error, "The update does not contain the launcher program.");
  EXPECT_THAT(f.lines, ElementsAre("manifest entries: 10000"));
  f.lines.clear();
  f.Manifest(listed + "f100/10000.txt\nf0/0.txt\n");
  EXPECT_EQ(f.Run().error, "The update manifest holds too many files.");
  EXPECT_THAT(f.lines, ElementsAre());
}

TEST(InstallerRun, WorkFoldersGoWithTheirLinksButNotWhatTheLinksLeadTo) {
  Fixture f;
  f.Installed("bin/launcher.exe", "old");
  f.Update({"bin/launcher.exe"});
  test::WriteFile(f.temp / "shared" / "kept.txt", "kept");
  std::error_code ec;
  fs::create_directory_symlink(f.temp / "shared", f.job.staging_dir / "linked", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  EXPECT_EQ(f.Run().status, InstallStatus::Installed);
  EXPECT_FALSE(f.WorkFoldersExist());
  EXPECT_EQ(test::ReadFile(f.temp / "shared" / "kept.txt"), "kept");
}

// A backup folder may hold what is not the run's: only the run's copies, its mark and the
// folders it created go, after a success and after a rollback.
TEST(InstallerRun, BackupFolderKeepsWhatTheRunDidNotPutThere) {
  const std::pair<bool, InstallStatus> cases[] = {{true, InstallStatus::Installed},
                                                  {true, InstallStatus::RolledBack},
                                                  {false, InstallStatus::Installed}};
  for (const auto& [foreign, status] : cases) {  // else the folder and two above it are the run's
    SCOPED_TRACE(foreign);
    Fixture f;
    f.Installed("bin/launcher.exe", "old launcher");
    f.Update({"bin/launcher.exe"});
    const Tree kept = {{"bin", "<dir>"}, {"bin/other.txt", "other"}, {"notes.txt", "notes"}};
    if (foreign) {
      test::WriteFile(f.job.backup_dir / "bin/other.txt", "other");
      test::WriteFile(f.job.backup_dir / "notes.txt", "notes");
    } else {
      f.job.backup_dir = f.temp / "made" / "above" / "backup";
    }
    if (status == InstallStatus::RolledBack) {
      f.fault.picks = [](const Call& call) { return call.op == "rename"; };
    }
    EXPECT_EQ(f.Run().status, status);
    if (foreign) {
      EXPECT_EQ(Snapshot(f.job.backup_dir), kept);
      EXPECT_THAT(f.lines, Contains("backup folder kept: " + Utf8Path(f.job.backup_dir)));
    } else {
      EXPECT_FALSE(fs::exists(f.temp / "made"));
    }
  }
}

TEST(InstallerRun, BackupOnAnotherVolumeServesTheRollback) {
  Fixture f;
  const fs::path other = "/dev/shm";
  platform::VolumeSpace here, there;
  if (platform::QueryVolumeSpace(f.temp.path(), here) || platform::QueryVolumeSpace(other, there) ||
      here.volume == there.volume) {
    GTEST_SKIP() << "no second volume at " << other;
  }
  f.job.backup_dir = other / f.temp.path().filename();
  f.Installed("bin/launcher.exe", "old launcher");
  f.Installed("data/a.txt", "old a");
  f.Update({"bin/launcher.exe", "data/a.txt"});
  const Tree before = Snapshot(f.job.install_dir);
  f.fault.picks = [](const Call& call) {
    return call.op == "rename" && call.paths[1].filename() == "a.txt";
  };
  EXPECT_EQ(f.Run().status, InstallStatus::RolledBack);
  EXPECT_EQ(Snapshot(f.job.install_dir), before);
  EXPECT_FALSE(fs::exists(f.job.backup_dir));
}

// A replace_file that moves like the system but lets the n-th call (from 1) act differently.
ReplaceFile ReplaceExceptCall(int n, std::function<bool(const fs::path&, const fs::path&)> odd) {
  auto count = std::make_shared<int>(0);
  return [=](const fs::path& s, const fs::path& d) {
    if (++*count == n) return odd(s, d);
    std::error_code ec;
    fs::rename(s, d, ec);
    return !ec;
  };
}

// The fourth of four files fails in a way no file operation shows; whatever was replaced is
// restored, and the added file removed. (A restore that fails is swept with every operation.)
TEST(InstallerRun, FailureAfterReplacingRestoresWhatItCan) {
  // clang-format off
  const struct {
    std::function<void(Fixture&)> arrange;
    std::string message;
  } cases[] = {
      {[](Fixture& f) {
         for (int i = 0; i < 100; ++i) {
           f.Installed("docs/.kov-update-" + Pid() + "-3-" + std::to_string(i) + ".tmp", "left");
         }
       }, "Cannot find a free temporary name for docs/guide.txt."},
      {[](Fixture& f) { f.replace = ReplaceExceptCall(4, [](auto&, auto&) { return false; }); },
       "Cannot replace docs/guide.txt."},
      {[](Fixture& f) {
         f.replace = ReplaceExceptCall(4, [](const fs::path& s, const fs::path& d) {
           test::WriteFile(s, "tampered");
           std::error_code ec;
           fs::rename(s, d, ec);
           return !ec;
         });
       }, "The installed file does not match the update: docs/guide.txt."}};
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.Installed("bin/launcher.exe", "old launcher");
    f.Installed("docs/readme.txt", "old readme");
    f.Installed("docs/guide.txt", "old guide");
    f.Update({"bin/launcher.exe", "extra/new.txt", "docs/readme.txt", "docs/guide.txt"});
    c.arrange(f);
    const Tree before = Snapshot(f.job.install_dir);

    const InstallResult result = f.Run();
    EXPECT_EQ(result.status, InstallStatus::RolledBack);
    EXPECT_EQ(result.error, c.message);
    EXPECT_EQ(Snapshot(f.job.install_dir), before);
    EXPECT_FALSE(f.WorkFoldersExist());
    EXPECT_THAT(f.lines, ElementsAre("manifest entries: 4", "backup start", "backup complete",
                                     "replacing 4 files", "install failed: " + c.message,
                                     "rollback start", "rollback complete"));
  }
}

// At most 256 temporaries, or 64 MiB of them, exist at once: each batch is written, synced and
// moved before the next.
TEST(InstallerRun, WritesTheNewFilesInBatchesOfAtMost256FilesOr64MiB) {
  const struct {
    std::vector<std::uintmax_t> sizes;  // of the files beside the launcher's 20 bytes
    std::vector<std::size_t> batches;
  } cases[] = {{std::vector<std::uintmax_t>(257, 1), {256, 2}}, {{32 << 20, (32 << 20) - 20}, {3}}};
  for (const auto& c : cases) {
    Fixture f;
    f.Update({"bin/launcher.exe"});
    std::string manifest = "bin/launcher.exe\n";
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const fs::path staged = f.job.staging_dir / "data" / std::to_string(i);
      test::WriteFile(staged, "");
      fs::resize_file(staged, c.sizes[i]);
      manifest += "data/" + std::to_string(i) + "\n";
    }
    f.Manifest(manifest);
    ASSERT_EQ(f.Run().status, InstallStatus::Installed);
    std::vector<std::size_t> batches;
    for (const Call& call : f.fault.calls) {
      if (call.op == "sync" && call.paths[0] == f.job.install_dir) {
        batches.push_back(call.paths.size() - 1);
      }
    }
    EXPECT_EQ(batches, c.batches);
  }
}

// The launcher replaced (10000 bytes before, 20000 after) and a new file of two whole blocks.
void StageSizedUpdate(const test::InstallFixture& f) {
  f.Installed("bin/launcher.exe", std::string(10000, 'o'));
  test::WriteFile(f.job.staging_dir / "bin/launcher.exe", std::string(20000, 'n'));
  test::WriteFile(f.job.staging_dir / "data/new.dat", std::string(8192, 'n'));
  f.Manifest("bin/launcher.exe\ndata/new.dat\n");
}

// Sizes rounded up to 4096-byte blocks, one block more per file, and 1 MiB to spare per volume:
// 1085440 bytes for the installation, 1064960 for the backup.
TEST(DiskSpace, RefusedBeforeAnyChangeWhenAVolumeIsShort) {
  const struct {
    std::uintmax_t install_free, backup_free;
    bool one_volume;
    const char* space_line;  // null: installed
  } cases[] = {
      {1085439, 1064960, false, "disk space: 1085440 bytes needed, 1085439 bytes free"},
      {1085440, 1064959, false, "disk space: 1064960 bytes needed, 1064959 bytes free"},
      {1085440, 1064960, false, nullptr},
      {2150399, 2150399, true, "disk space: 2150400 bytes needed, 2150399 bytes free"},
      {2150400, 2150400, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space_line ? c.space_line : "enough");
    test::InstallFixture f;
    StageSizedUpdate(f);
    InstallFileOps ops = SystemInstallFileOps();
    ops.volume_space = [&](const fs::path& folder, platform::VolumeSpace& space) {
      const bool install = folder == f.job.install_dir;
      space = {install ? c.install_free : c.backup_free, c.one_volume || install ? 1u : 2u};
      return std::error_code();
    };
    const Tree before = Snapshot(f.temp.path());
    const InstallResult result = f.Run(false, ops);
    if (c.space_line == nullptr) {
      EXPECT_EQ(result.status, InstallStatus::Installed);
      continue;
    }
    EXPECT_EQ(result.error, "There is not enough free disk space for the update.");
    EXPECT_THAT(f.lines, ElementsAre("manifest entries: 2", c.space_line,
                                     "space check failed: " + result.error));
    EXPECT_EQ(Snapshot(f.temp.path()), before);
  }
  // A volume that cannot be asked refuses the run too, with the system's code.
  test::InstallFixture f;
  StageSizedUpdate(f);
  InstallFileOps ops = SystemInstallFileOps();
  ops.volume_space = [](const fs::path&, platform::VolumeSpace&) {
    return std::make_error_code(std::errc::io_error);
  };
  const Tree before = Snapshot(f.temp.path());
  const std::string sentence = "Cannot find the free disk space for the update.";
  EXPECT_EQ(f.Run(false, ops).error, sentence);
  EXPECT_THAT(f.lines, ElementsAre("manifest entries: 2", "space check failed: " + sentence,
                                   "system error: 5"));
  EXPECT_EQ(Snapshot(f.temp.path()), before);
}

#ifndef _WIN32
// A small file system of its own for the installation; needs the right to mount.
struct SmallVolume {
  explicit SmallVolume(const fs::path& folder) : folder(folder) {}
  ~SmallVolume() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
  fs::path folder;
  bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0;
};

// Another program takes every byte left on the volume.
void FillVolume(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), std::ssize(block)).flush()) {
  }
}
#endif

// The installation, staging and backup folders on one small volume, which another program fills
// before the run (refused), the moment the backup starts, or once every new file is written
// beside its target: a full disk ends the run with every original back, no temporary and no new
// folder left, since the rollback first removes what the run added and needs no room itself.
TEST(DiskSpace, AVolumeThatFillsUpEndsWithEveryOriginalBack) {
#ifdef _WIN32
  GTEST_SKIP() << "no small file system can be made for a test on Windows; the seam row shows it";
#else
  const std::pair<const char*, InstallStatus> cases[] = {{"", InstallStatus::Rejected},
                                                         {"back up", InstallStatus::BackupFailed},
                                                         {"rename", InstallStatus::RolledBack}};
  for (const auto& [filled_at, status] : cases) {
    SCOPED_TRACE(filled_at);
    Fixture f;
    const fs::path volume_folder = f.temp / "volume";
    fs::create_directory(volume_folder);
    const SmallVolume volume(volume_folder);
    if (!volume.mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
    f.job.install_dir = volume_folder / "install";
    f.job.staging_dir = volume_folder / "staging";
    f.job.backup_dir = volume_folder / "backup";
    f.job.restart = f.job.install_dir / "bin" / "launcher.exe";
    fs::create_directories(f.job.staging_dir);
    StageSizedUpdate(f);
    const Tree before = Snapshot(f.job.install_dir);
    const fs::path filler = volume_folder / "filler";
    if (*filled_at == '\0') FillVolume(filler);
    f.fault.picks = [&, at = filled_at, filled = false](const Call& call) mutable {
      if (!filled && call.op == at) FillVolume(filler), filled = true;
      return false;
    };
    EXPECT_EQ(f.Run().status, status);
    EXPECT_EQ(Snapshot(f.job.install_dir), before);
    if (status != InstallStatus::Rejected) {
      EXPECT_THAT(f.lines, Contains("system error: 28"));
    }
  }
#endif
}

// The same through the seam, on every platform: every copy and write fails for want of room from
// the n-th on.
TEST(DiskSpace, CopiesAndWritesThatFindNoRoomFromAnyPointOnEndWithEveryOriginalBack) {
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    Fixture f;
    StageSizedUpdate(f);
    const Tree before = Snapshot(f.job.install_dir);
    int seen = 0;
    f.fault.code = std::make_error_code(std::errc::no_space_on_device);
    f.fault.picks = [&](const Call& call) {
      return (call.op == "copy" || call.op == "write") && seen++ >= n;
    };
    const InstallResult result = f.Run();
    if (result.status == InstallStatus::Installed) break;  // n past the run's last copy or write
    EXPECT_THAT(result.status,
                ::testing::AnyOf(InstallStatus::BackupFailed, InstallStatus::RolledBack));
    EXPECT_EQ(Snapshot(f.job.install_dir), before);
  }
}

}  // namespace
}  // namespace kov::update
