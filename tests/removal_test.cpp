// Files an update drops: refused before any change where the manifest's rules forbid them,
// removed with the folders they leave empty, and put back by a rollback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/install_fixture.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using test::Snapshot;
using test::Tree;
using ::testing::Contains;

// Version 1 has an old plugin, in a folder of its own, and an old readme beside a file the update
// replaces; version 2 drops both.
struct Dropping : test::InstallFixture {
  Dropping() {
    Installed("bin/launcher.exe", "old launcher");
    Installed("plugins/old/legacy.dll", "legacy");
    Installed("docs/readme.txt", "old readme");
    Installed("docs/guide.txt", "old guide");
    Update({"bin/launcher.exe", "docs/guide.txt"});
    job.remove = {"plugins/old/legacy.dll", "docs/readme.txt", "gone.txt"};
  }
};

TEST(Removal, EachRuleOfTheManifestHoldsForTheRemovalListBeforeAnyChange) {
  const std::string list = "The removal list ";
  const struct {
    std::string removed;
    std::string error;
    bool links = false;  // needs real links: POSIX only
  } cases[] = {
      {"../x", list + "contains an unsafe path (path traversal)."},
      {"saves/slot.sav", list + "contains a protected path: saves/slot.sav."},
      {"docs/.kov-update-x",
       list + "contains a name reserved for the update helper: docs/.kov-update-x."},
      {"docs/\xFF", list + "contains a path that is not valid UTF-8."},
      {"docs/./readme.txt", list + "names docs/readme.txt twice."},
      {"docs/guide.txt", "The update both installs and removes docs/guide.txt."},
      {"docs", list + "names something other than a plain file: docs."},
      {"outside/x.txt", list + "points outside the installation.", true},
      {"linked/legacy.dll", "The installation contains a link that the update will not follow.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    if (c.links && test::RunningUnderWine()) continue;  // Wine cannot make links
    Dropping f;
    if (c.links) {
      test::WriteFile(f.temp / "elsewhere" / "x.txt", "outside");
      fs::create_directory_symlink(f.temp / "elsewhere", f.job.install_dir / "outside");
      fs::create_directory_symlink(f.job.install_dir / "plugins/old", f.job.install_dir / "linked");
    }
    f.job.remove = {"docs/readme.txt", c.removed};
    const Tree before = Snapshot(f.temp.path());
    const InstallResult result = f.Run();
    EXPECT_EQ(result.status, InstallStatus::Rejected);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(Snapshot(f.temp.path()), before);
  }
}

// Installed, the dropped files and the folders they left empty are gone; rolled back after
// them, every one is back.
TEST(Removal, DroppedFilesGoWithTheirEmptyFoldersAndComeBackWithARollback) {
  for (const bool rolled_back : {false, true}) {
    SCOPED_TRACE(rolled_back ? "rolled back" : "installed");
    Dropping f;
    const Tree before = Snapshot(f.job.install_dir);
    const auto ops = [&] {
      test::Watcher watcher;  // the record that says the install is complete cannot be written:
      // it follows the backup folder's mark and the record of the replacement
      watcher.before = [rolled_back, written = 0](const test::Call& call) mutable {
        const bool fail = rolled_back && call.op == "write" && ++written == 3;
        return fail ? std::make_error_code(std::errc::io_error) : std::error_code();
      };
      return test::Watched(SystemInstallFileOps(), watcher);
    }();
    const InstallResult result = f.Run(false, ops);
    if (rolled_back) {
      EXPECT_EQ(result.status, InstallStatus::RolledBack);
      EXPECT_EQ(Snapshot(f.job.install_dir), before);
      continue;
    }
    EXPECT_EQ(result.status, InstallStatus::Installed);
    EXPECT_EQ(Snapshot(f.job.install_dir), (Tree{{"bin", "<dir>"},
                                                 {"bin/launcher.exe", "new bin/launcher.exe"},
                                                 {"docs", "<dir>"},
                                                 {"docs/guide.txt", "new docs/guide.txt"}}));
    EXPECT_THAT(f.lines, Contains("already absent: 1 files"));
    EXPECT_THAT(f.lines, Contains("removing 2 files"));
  }
}

}  // namespace
}  // namespace kov::update
