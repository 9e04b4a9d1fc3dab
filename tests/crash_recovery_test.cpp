#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/install_fixture.h"
#include "update/path_rules.h"
#include "update/update_job.h"
#include "updater/driver.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::Snapshot;
using test::Tree;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;

const std::string kNotRestored = "The previous files could not be restored.";

// Replaced files, the launcher among them, a new file in a new folder, a file the update leaves
// alone, and one it drops with the folder that holds it. The manifest has blank lines, both line
// ends, a second spelling of an entry and no line end at its end.
struct Scene : test::InstallFixture {
  Tree original, updated;
  std::vector<std::size_t> calls_before;  // by log line: the operations made before it
  Scene() {
    for (const char* kept :
         {"bin/launcher.exe", "data/a.dat", "docs/readme.txt", "keep.txt", kDropped.c_str()}) {
      Installed(kept, std::string("old ") + kept);
    }
    original = Snapshot(job.install_dir);
    Stage();
    job.remove = {kDropped, "gone.txt"};
    updated = original;
    for (const std::string& path : kUpdate) updated[path] = "new " + path;
    updated["new"] = updated["new/deep"] = "<dir>";
    updated.erase(kDropped), updated.erase("old");
  }
  void Stage() const {
    Update(kUpdate);
    Manifest(
        "\r\n\nbin/launcher.exe\r\ndata/a.dat\n\r\ndocs/readme.txt\nbin/./launcher.exe\n"
        "new/deep/b.dat");
  }
  InstallResult RunWith(bool relaunch, test::Fault& fault) {
    lines.clear(), calls_before.clear();
    const InstallOptions options{{}, [&](std::string_view line) {
                                   lines.emplace_back(line);
                                   calls_before.push_back(fault.calls.size());
                                 }};
    return InstallFilesWith(job, options, relaunch, fault.Wrap());
  }
  std::string Relative(const fs::path& path) const {
    return path.lexically_relative(job.install_dir).generic_string();
  }
  // The entry an operation works for: the one in the folder it names or names a file in.
  std::string EntryOf(const Call& call) const {
    for (const std::string& entry : {kUpdate[0], kUpdate[1], kUpdate[2], kUpdate[3], kDropped}) {
      const fs::path folder = (job.install_dir / entry).parent_path();
      for (const fs::path& path : call.paths) {
        if (path == folder || path.parent_path() == folder) return entry;
      }
    }
    return "?";
  }
  inline static const std::vector<std::string> kUpdate = {"bin/launcher.exe", "data/a.dat",
                                                          "docs/readme.txt", "new/deep/b.dat"};
  inline static const std::string kDropped = "old/legacy.dll";
};

// Whether the run stops with the replacement of a target.
std::function<bool(const Call&)> FailsMoveTo(const Scene& scene, const char* target) {
  return [to = target ? scene.job.install_dir / target : fs::path()](const Call& call) {
    return call.op == "rename" && call.paths[1] == to;
  };
}

// Stops a run dead after every prefix of its disk operations, of the install and of its
// rollback, with and without the loss of unflushed content, and recovers each.
TEST(CrashRecovery, EveryCrashPointRecoversToOneWholeVersion) {
  const struct {
    const char* name;
    InstallStatus status;
    bool relaunch;
    const char* failing_move;  // a target whose replacement fails, or null
  } cases[] = {
      {"installs", InstallStatus::Installed, false, nullptr},
      {"replacement fails", InstallStatus::RolledBack, false, "new/deep/b.dat"},
      // The staged launcher is no program, so its start fails after every file is in place.
      {"restart fails", InstallStatus::RestartFailedRolledBack, true, nullptr},
  };
  for (const auto& c : cases) {
    int operations = 0;
    {
      Scene scene;
      test::Fault counting{.picks = FailsMoveTo(scene, c.failing_move)};
      const InstallResult result = scene.RunWith(c.relaunch, counting);
      ASSERT_EQ(result.status, c.status) << c.name << ": " << result.error;
      operations = static_cast<int>(counting.calls.size());
    }
    bool reached_new = false;
    for (int kill_at = 0; kill_at < operations; ++kill_at) {
      for (const bool lose_unflushed : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", killed before operation " + std::to_string(kill_at) +
                     " of " + std::to_string(operations) + (lose_unflushed ? ", power cut" : ""));
        Scene scene;
        test::Fault crash{.at = kill_at, .kill = true, .picks = FailsMoveTo(scene, c.failing_move)};
        EXPECT_THROW(scene.RunWith(c.relaunch, crash), test::Killed);
        if (lose_unflushed) crash.LoseUnflushed();
        if (IsInterruptedUpdatePending(scene.job.install_dir)) {
          for (const char* kept : {"bin/launcher.exe", "data/a.dat", "docs/readme.txt"}) {
            EXPECT_EQ(test::ReadFile(scene.job.backup_dir / kept), scene.original.at(kept));
          }
        }

        std::string error;
        ASSERT_TRUE(RecoverInterruptedUpdate(scene.job.install_dir, {}, error)) << error;
        EXPECT_FALSE(IsInterruptedUpdatePending(scene.job.install_dir));
        const Tree recovered = Snapshot(scene.job.install_dir);
        const bool is_new = recovered == scene.updated;
        EXPECT_TRUE(is_new || recovered == scene.original);
        // A failed run ends new only when killed before its decision to undo was recorded.
        if (c.status == InstallStatus::Installed) {
          EXPECT_TRUE(is_new || !reached_new) << "an earlier crash point already ended new";
          reached_new = reached_new || is_new;
        }

        scene.Stage();
        EXPECT_EQ(scene.Run().status, InstallStatus::Installed);
        EXPECT_EQ(Snapshot(scene.job.install_dir), scene.updated);
      }
    }
  }
}

// Fails each disk operation in turn with EIO, of an install and of one whose new launcher cannot
// start, which sweeps its rollback too; the run without a fault comes last. Each run ends as its
// outcome says: installed with the new tree, or after a failed backup or a rollback with the
// original one, and its work folders gone; a failed rollback keeps the journal, the backup and
// the staged update for a recovery, and a failed clean-up what it could not remove.
TEST(FailedOperations, EachEndsAsItsOutcomeSaysAndARecoveryFinishesWhatItLeaves) {
  const std::string no_folder = "Cannot create the update backup folder.";
  const std::string backup_unsynced = "The update backup could not be written to disk.";
  const std::string unsynced = "Cannot write the new files to disk.";
  // By phase ("b"acking up, "r"eplacing) and failed operation: the sentence; @ is its entry.
  const std::map<std::string, std::string> sentences = {
      {"b folders", no_folder},
      {"b write", no_folder},  // the backup folder's mark
      {"b back up", "Cannot back up @."},
      {"b sync", backup_unsynced},
      {"b sync folder", backup_unsynced},
      {"r folders", "Cannot create the folder for @."},
      {"r copy", "Cannot write @."},
      {"r rename", "Cannot replace @."},
      {"r sync", unsynced},
      {"r sync folder", unsynced},
      {"m remove", "Cannot remove @."},
      {"m sync folder", "Cannot write the removals to disk."}};
  // By failed clean-up operation: whether the journal, the backup and the staged update stay.
  const std::map<std::string, std::array<bool, 3>> clean_up_keeps = {
      {"remove", {true, true, true}},
      {"sync folder", {false, true, true}},  // the journal's removal is not on the disk
      {"remove backup", {false, true, false}},
      {"tree", {false, false, true}}};
  for (const bool relaunch : {false, true}) {
    Scene reference;
    test::Fault none;
    const InstallResult done = reference.RunWith(relaunch, none);
    std::vector<Matcher<std::string>> done_lines = {
        "manifest entries: 4",   "already absent: 1 files", "backup start",
        "backup complete",       "replacing 4 files",       "replacement complete",
        "verification complete", "removing 1 files",        "removal complete"};
    if (relaunch) {
      done_lines.insert(done_lines.end(), {"restart start", StartsWith("restart failed: "),
                                           "rollback start", "rollback complete"});
    }
    EXPECT_THAT(reference.lines, ElementsAreArray(done_lines));
    ASSERT_EQ(done.status,
              relaunch ? InstallStatus::RestartFailedRolledBack : InstallStatus::Installed);
    const std::size_t clean_up = static_cast<std::size_t>(
        std::ranges::find_if(none.calls,
                             [](const Call& call) {
                               return call.op == "remove" &&
                                      call.paths[0].filename() == ".kov-update-journal";
                             }) -
        none.calls.begin());
    for (std::size_t i = 0; i <= none.calls.size(); ++i) {
      Scene scene;
      test::SetWritable(scene.job.install_dir / "docs/readme.txt", false);
      test::SetWritable(scene.job.install_dir / Scene::kDropped, false);
      test::Fault fault{.at = static_cast<int>(i)};
      const InstallResult result = scene.RunWith(relaunch, fault);

      // The lines up to the last one before the failed operation, and then what it must end as.
      std::vector<std::string> lines(
          reference.lines.begin(),
          reference.lines.begin() + (std::ranges::upper_bound(reference.calls_before, i) -
                                     reference.calls_before.begin()));
      const std::string phase = lines.back();
      const Call failed = i < fault.calls.size() ? fault.calls[i] : Call{"none", {{}}};
      const std::string entry = scene.EntryOf(failed);
      SCOPED_TRACE(failed.op + " " + Utf8Path(failed.paths.back()) + " after " + phase);
      InstallResult expected = done;
      std::array<bool, 3> kept = {false, false, false};
      Tree tree = done.status == InstallStatus::Installed ? scene.updated : scene.original;
      const auto stays = [&](fs::path path, const std::string& bytes) {
        for (tree[scene.Relative(path)] = bytes;
             (path = path.parent_path()) != scene.job.install_dir;) {
          tree[scene.Relative(path)] = "<dir>";
        }
      };
      if (i >= clean_up) {
        lines = reference.lines;
        if (failed.op == "remove backup") {
          lines.push_back("backup folder kept: " + Utf8Path(scene.job.backup_dir));
        }
        if (i < none.calls.size()) kept = clean_up_keeps.at(failed.op);
      } else if (failed.op == "remove folder") {  // which the run goes past
        stays(failed.paths[0], "<dir>");
        lines = reference.lines;
      } else if (phase == "rollback start") {
        expected = {InstallStatus::RestartFailedRollbackFailed, kNotRestored};
        kept = {true, true, true};
        // The rollback goes on past the failure: only this entry is not back.
        if (entry == Scene::kDropped && failed.op != "sync folder") {
          tree.erase(entry);
          if (failed.op == "folders") tree.erase("old");
        } else if (failed.op != "sync folder") {
          stays(scene.job.install_dir / entry, "new " + entry);
        }
        lines.insert(lines.end(), {"rollback failed", "system error: 5"});
      } else if (phase.starts_with("restart failed")) {  // the rolling-back record, not needed
        lines.insert(lines.end(), {"rollback start", "rollback complete"});
      } else {
        const bool backing_up = phase == "backup start";
        const bool journal = failed.paths[0].filename() == ".kov-update-journal.tmp";
        const char* step = backing_up ? "b " : phase.starts_with("removing") ? "m " : "r ";
        std::string sentence = journal ? "Cannot record the update in the installation."
                                       : sentences.at(step + failed.op);
        if (const std::size_t at = sentence.find('@'); at != std::string::npos) {
          sentence.replace(at, 1, entry);
        }
        expected = {backing_up ? InstallStatus::BackupFailed : InstallStatus::RolledBack, sentence};
        tree = scene.original;
        lines.insert(lines.end(), {(backing_up ? "backup failed: " : "install failed: ") + sentence,
                                   "system error: 5"});
        if (!backing_up) lines.insert(lines.end(), {"rollback start", "rollback complete"});
      }

      EXPECT_EQ(result.status, expected.status);
      EXPECT_EQ(result.error, expected.error);
      EXPECT_EQ(scene.lines, lines);
      Tree installed = Snapshot(scene.job.install_dir);
      EXPECT_EQ(installed.erase(".kov-update-journal"), kept[0] ? 1u : 0u);
      EXPECT_EQ(installed, tree);
      if (tree.contains(Scene::kDropped)) {  // kept or put back, read-only as it was
        EXPECT_EQ(fs::status(scene.job.install_dir / Scene::kDropped).permissions() &
                      fs::perms::owner_write,
                  fs::perms::none);
      }
      EXPECT_EQ(fs::exists(scene.job.backup_dir), kept[1]);
      EXPECT_EQ(fs::exists(scene.job.staging_dir), kept[2]);
      if (!kept[0]) continue;
      std::string error;
      EXPECT_TRUE(RecoverInterruptedUpdate(scene.job.install_dir, {}, error)) << error;
      EXPECT_EQ(Snapshot(scene.job.install_dir),
                result.status == InstallStatus::Installed ? scene.updated : scene.original);
      EXPECT_FALSE(fs::exists(scene.job.backup_dir));
    }
  }
}

TEST(CrashRecovery, RecoveryLogsItsStepsAndAFailedOneStopsTheRunBeforeAnyChange) {
  Scene scene;
  test::Fault crash{.at = 20, .kill = true};
  EXPECT_THROW(scene.RunWith(false, crash), test::Killed);
  ASSERT_TRUE(IsInterruptedUpdatePending(scene.job.install_dir));
  const fs::path copy = scene.job.backup_dir / "data" / "a.dat";
  const std::string saved = test::ReadFile(copy);
  fs::remove(copy);

  const InstallResult failed = scene.Run();
  EXPECT_EQ(failed.status, InstallStatus::RecoveryFailed);
  EXPECT_EQ(failed.error, kNotRestored);
  EXPECT_EQ(scene.lines.front(), "recovery start");
  EXPECT_EQ(scene.lines.back(), "system error: 2");
  EXPECT_TRUE(IsInterruptedUpdatePending(scene.job.install_dir));
  EXPECT_TRUE(fs::exists(scene.job.backup_dir / "bin" / "launcher.exe"));
  EXPECT_TRUE(fs::exists(scene.job.staging_dir / "data" / "a.dat"));

  test::WriteFile(copy, saved);
  EXPECT_EQ(scene.Run().status, InstallStatus::Installed);
  EXPECT_THAT(
      std::vector<std::string>(scene.lines.begin(), scene.lines.begin() + 4),
      ElementsAre("recovery start", "rollback start", "rollback complete", "recovery complete"));
  EXPECT_EQ(Snapshot(scene.job.install_dir), scene.updated);
}

std::string RecordText(const char* state, const fs::path& backup, const std::string& entries) {
  return "format=1\nstate=" + std::string(state) + "\nbackup=" + Utf8Path(backup) + "\n" + entries +
         "end\n";
}

// Records planted or damaged in the installation, as a hostile or unlucky machine leaves them,
// run through the whole helper. One that breaks a rule is refused before any change and kept
// (exit 10); a sound one whose backup folder the run never marked has nothing removed from it.
TEST(CrashRecovery, PlantedRecordsChangeNothingTheHelperDidNotMake) {
  const std::string damaged = "The record of an interrupted update is damaged.";
  const std::string unreadable = "The record of an interrupted update cannot be read.";
  const std::string cannot_clean_up = "Cannot clean up after the interrupted update.";
  const std::string folder =
      "The record of an interrupted update names a backup folder the update may not use.";
  const auto names = [](const char* path) {
    return "The record of an interrupted update names a file the update may not change: " +
           std::string(path) + ".";
  };
  // The scene, the journal's path and a folder outside the installation holding victim.txt,
  // docs/thesis.txt and an earlier backup, old/data/a.dat.
  using Plant = std::function<void(const Scene&, const fs::path& journal, const fs::path& outside)>;
  const auto record = [](const char* state, const char* backup, std::string entries) -> Plant {
    return [=](const Scene&, const fs::path& journal, const fs::path& outside) {
      std::error_code ec;
      test::WriteFile(journal, RecordText(state, ResolvedPath(outside / backup, ec), entries));
    };
  };
  const auto linked = [](const char* link, const char* to) {
    return [=](const Scene& s, const fs::path&, const fs::path& outside) {
      fs::create_directory_symlink(outside / to, s.job.install_dir.parent_path() / link);
    };
  };
  const auto both = [](Plant first, Plant second) -> Plant {
    return [=](const Scene& s, const fs::path& j, const fs::path& o) {
      first(s, j, o), second(s, j, o);
    };
  };
  const struct {
    const char* name;
    Plant plant;
    std::string sentence;  // empty: recovered, and the update installed
    bool links = false;    // needs real links: POSIX only
  } cases[] = {
      // clang-format off
      {"entry not UTF-8", record("replacing", "old", "added=\xFF\n"), damaged},
      {"cut short", [](const Scene&, const fs::path& j, const fs::path&) {
         test::WriteFile(j, "format=1\nstate=replacing\nbackup=/b\nadded=x");
       }, damaged},
      {"unknown format", [](const Scene&, const fs::path& j, const fs::path& o) {
         std::error_code ec;
         test::WriteFile(j, "format=2" + RecordText("replacing", ResolvedPath(o / "old", ec), "").substr(8));
       }, damaged},
      {"NUL in an entry", record("replacing", "old", std::string("added=a\0b\n", 10)), damaged},
      {"very long entry", record("replacing", "old", "added=" + std::string(2000, 'a') + "\n"), damaged},
      {"record is a folder", [](const Scene&, const fs::path& j, const fs::path&) {
         fs::create_directories(j);
       }, unreadable},
      {"record is empty", [](const Scene&, const fs::path& j, const fs::path&) { test::WriteFile(j, ""); }, damaged},
      {"unpublished record is a folder", [](const Scene&, const fs::path& j, const fs::path&) {
         fs::create_directories(fs::path(j) += ".tmp");
       }, cannot_clean_up},
      {"save added", record("replacing", "old", "added=user_data/save.dat\n"), names("user_data/save.dat")},
      {"save replaced", record("rolling-back", "old", "replaced=user_data/save.dat\n"),
       names("user_data/save.dat")},
      {"backup folder holds the installation", record("replacing", "..", "added=x.txt\n"), folder},
      {"backup copy is a folder", both(record("replacing", "old", "replaced=data/a.dat\n"),
         [](const Scene&, const fs::path&, const fs::path& o) {
           fs::remove(o / "old/data/a.dat"), fs::create_directories(o / "old/data/a.dat");
         }), folder},
      {"record is a link", [](const Scene&, const fs::path& j, const fs::path& o) {
         std::error_code ec;
         test::WriteFile(o / "record.txt", RecordText("replacing", ResolvedPath(o / "old", ec), ""));
         fs::create_symlink(o / "record.txt", j);
       }, unreadable, true},
      {"added through a link", both(linked("install/lnk", "."), record("replacing", "old", "added=lnk/victim.txt\n")),
       names("lnk/victim.txt"), true},
      {"replaced through a link", both(linked("install/lnk", "."),
         record("replacing", "old", "replaced=lnk/victim.txt\n")), names("lnk/victim.txt"), true},
      {"backup folder through a link", both(linked("blink", "old"), [](const Scene&, const fs::path& j, const fs::path& o) {
         test::WriteFile(j, RecordText("replacing", o.parent_path() / "blink", "replaced=data/a.dat\n"));
       }), folder, true},
      {"backup copy is a link", both(record("replacing", "old", "replaced=data/a.dat\n"),
         [](const Scene&, const fs::path&, const fs::path& o) {
           fs::remove(o / "old/data/a.dat"), fs::create_symlink(o / "victim.txt", o / "old/data/a.dat");
         }), folder, true},
      {"sound record of a folder the run never marked", record("complete", "docs", "replaced=thesis.txt\n"), ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.links && test::RunningUnderWine()) continue;  // Wine cannot make links
    Scene scene;
    scene.Installed("user_data/save.dat", "save");
    const fs::path outside = scene.temp / "outside";
    test::WriteFile(outside / "victim.txt", "victim");
    test::WriteFile(outside / "docs" / "thesis.txt", "thesis");
    test::WriteFile(outside / "old" / "data" / "a.dat", "older");
    test::WriteFile(outside / "old" / "user_data" / "save.dat", "older save");
    test::WriteFile(outside / "old" / "lnk" / "victim.txt", "older victim");
    // A real launcher, so that the run that may go ahead can end installed.
    fs::copy_file(test::BuiltProgram("recording_launcher"),
                  scene.job.staging_dir / "bin/launcher.exe", fs::copy_options::overwrite_existing);
    scene.job.args = {Utf8Path(scene.temp / "started.txt")};
    const fs::path journal = scene.job.install_dir / ".kov-update-journal";
    c.plant(scene, journal, outside);
    const Tree outside_before = Snapshot(outside);
    const std::string record_before = test::ReadFile(journal);
    std::string error;
    ASSERT_TRUE(WriteUpdateJob(scene.temp / "job.txt", scene.job, error)) << error;

    const int exit_code =
        RunUpdateHelper({fs::path("kov-updater").native(), fs::path("--job").native(),
                         (scene.temp / "job.txt").native()});

    const int expected = c.sentence.empty() ? 0 : 10;
    EXPECT_EQ(exit_code, expected);
    const std::vector<std::string> lines = test::LinesOf(test::ReadFile(scene.job.log));
    EXPECT_THAT(lines, ::testing::Contains(c.sentence.empty() ? "recovery complete"
                                                              : "recovery failed: " + c.sentence));
    EXPECT_EQ(lines.back(), "exit code: " + std::to_string(expected));
    EXPECT_EQ(Snapshot(outside), outside_before);
    EXPECT_EQ(test::ReadFile(scene.job.install_dir / "user_data/save.dat"), "save");
    EXPECT_EQ(IsInterruptedUpdatePending(scene.job.install_dir),
              expected == 10 && c.sentence != cannot_clean_up);
    if (expected == 10) {
      EXPECT_EQ(test::ReadFile(journal), record_before);
    }
  }
}

}  // namespace
}  // namespace kov::update
