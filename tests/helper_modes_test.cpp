// The helper's modes for launchers that cannot call the library: --check makes a run's checks and
// nothing else, --recover only recovers an interrupted update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/install_fixture.h"
#include "update/update_job.h"
#include "updater/driver.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using test::Snapshot;
using test::Tree;
using ::testing::ElementsAre;

// Builds an argument list with the program name first and each path in the platform's native
// string form, then returns the helper's exit code without starting a process.
int Helper(const std::vector<fs::path>& args) {
  std::vector<fs::path::string_type> words{fs::path("kov-updater").native()};
  for (const fs::path& arg : args) words.push_back(arg.native());
  return RunUpdateHelper(words);
}

// The last two lines of a log.
std::vector<std::string> Outcome(const fs::path& log) {
  // A log shorter than two lines is returned whole, so a missing log gives an empty vector and the
  // matcher fails instead of the test crashing.
  const std::vector<std::string> lines = test::LinesOf(test::ReadFile(log));
  return lines.size() < 2 ? lines : std::vector(lines.end() - 2, lines.end());
}

// A job whose restart program is a real launcher, which records it if it were started.
struct Checked : test::InstallFixture {
  Checked() {
    // The launcher sits in the staging folder, not the installation, so it would reach this path
    // only if the run actually installed; a check that leaves it absent proves nothing was
    // replaced.
    job.restart = job.install_dir / "bin" / test::BuiltProgram("recording_launcher").filename();
    // A started launcher would append a line to started.txt in the scratch folder, so the snapshot
    // comparison below also catches an unwanted restart.
    job.args = {Utf8Path(temp / "started.txt")};
    fs::create_directories(job.staging_dir / "bin");
    fs::copy_file(test::BuiltProgram("recording_launcher"),
                  job.staging_dir / "bin" / job.restart.filename());
    // Together with the staged file, the manifest and the removal list, this gives a valid job
    // that a real run would carry out; each case then breaks one part of it.
    Installed("data/old.txt", "old");
    test::WriteFile(job.staging_dir / "data/new.txt", "new");
    Manifest("bin/" + Utf8Path(job.restart.filename()) + "\ndata/new.txt\n");
    job.remove = {"data/old.txt"};
  }
  int Check() const {
    std::string error;
    // The job file is written after the test's first snapshot, which is why both trees drop
    // job.txt before comparing.
    EXPECT_TRUE(WriteUpdateJob(temp / "job.txt", job, error)) << error;
    return Helper({"--check", "--job", temp / "job.txt"});
  }
};

TEST(CheckMode, TellsWhatARunWouldEndWithAndChangesNothingButItsLog) {
  const struct {
    const char* name;
    std::function<void(Checked&)> arrange;
    int exit_code;
    std::string result;  // the check's sentence
  } cases[] = {
      {"goes ahead", [](Checked&) {}, 0, "success"},
      {"refused job", [](Checked& f) { f.job.staging_dir = "staged"; }, 4,
       "The update job contains a relative path."},
      {"refused removal", [](Checked& f) { f.job.remove = {"data/new.txt"}; }, 4,
       "The update both installs and removes data/new.txt."},
      {"damaged record", [](Checked& f) { f.Installed(".kov-update-journal", "format=1\n"); }, 10,
       "The record of an interrupted update is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked f;
    c.arrange(f);
    const Tree before = Snapshot(f.temp.path());
    // Exit codes come from the cases: 0 to go ahead, 4 for a refused job, 10 for a damaged record.
    EXPECT_EQ(f.Check(), c.exit_code);
    EXPECT_THAT(Outcome(f.job.log), ElementsAre("check result: " + c.result,
                                                "exit code: " + std::to_string(c.exit_code)));
    Tree after = Snapshot(f.temp.path());
    // Only the log and the job file may change; erasing a name that is absent from the tree does
    // nothing.
    after.erase("updater.log"), after.erase("job.txt");
    Tree expected = before;
    expected.erase("updater.log"), expected.erase("job.txt");
    EXPECT_EQ(after, expected);
  }
}

// An interrupted update, as a failed rollback leaves it: the record of a run and its backup.
void Interrupt(test::InstallFixture& f) {
  test::Watcher watcher;
  // Failing the rename onto new.txt makes the install roll back, and failing each move of a
  // rollback file makes that rollback fail, which leaves the record and its backup behind.
  watcher.before = [](const test::Call& call) {
    const std::string name = call.paths.front().filename().string();
    const bool fails = (call.op == "rename" && call.paths[1].filename() == "new.txt") ||
                       (call.op == "move" && name.starts_with(".kov-update-rollback-"));
    return fails ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  // ASSERT_EQ returns only from Interrupt, so the enclosing test case goes on and then fails on
  // the recovery's outcome.
  ASSERT_EQ(f.Run(false, test::Watched(SystemInstallFileOps(), watcher)).status,
            InstallStatus::RollbackFailed);
}

TEST(RecoverMode, RecoversAPendingUpdateAndNothingElse) {
  const struct {
    const char* name;
    std::function<void(test::InstallFixture&)> arrange;
    int exit_code;
    std::string line;  // the one before the exit code
  } cases[] = {
      {"nothing pending", [](test::InstallFixture&) {}, 0, "nothing to recover"},
      {"interrupted", Interrupt, 0, "recovery complete"},
      {"damaged record",
       [](test::InstallFixture& f) { f.Installed(".kov-update-journal", "format=1\n"); }, 10,
       "recovery failed: The record of an interrupted update is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::InstallFixture f;
    f.Installed("bin/launcher.exe", "old launcher");
    f.Update({"bin/launcher.exe", "data/new.txt"});
    // The snapshot is taken before arranging, so a successful recovery must return the
    // installation to exactly its pre-run state.
    const Tree before = Snapshot(f.job.install_dir);
    c.arrange(f);
    const fs::path log = f.temp / "recover.log";
    EXPECT_EQ(Helper({"--recover", f.job.install_dir, "--log", log}), c.exit_code);
    EXPECT_THAT(Outcome(log), ElementsAre(c.line, "exit code: " + std::to_string(c.exit_code)));
    // A damaged record is left as it is, so the installation is compared only on success.
    if (c.exit_code == 0) {
      EXPECT_EQ(Snapshot(f.job.install_dir), before);
    }
  }
  // A log in the installation, or a relative installation, is no usable call: nothing is written.
  test::InstallFixture f;
  // Exit code 2 rejects the call before any log is opened, so the installation stays empty.
  EXPECT_EQ(Helper({"--recover", f.job.install_dir, "--log", f.job.install_dir / "r.log"}), 2);
  EXPECT_EQ(Helper({"--recover", "install"}), 2);
  EXPECT_TRUE(fs::is_empty(f.job.install_dir));
}

}  // namespace
}  // namespace kov::update
