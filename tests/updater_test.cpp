// The update helper as a whole: its job, the wait for the launcher, the install, the restart
// and the log; and the real program killed, raced and replacing itself, where the installation
// always ends as one whole version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/install_fixture.h"
#include "tests/test_util.h"
#include "update/installer.h"
#include "update/path_rules.h"
#include "update/process.h"
#include "update/update_job.h"
#include "updater/driver.h"

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using test::LinesOf;
using test::ReadFile;
using test::Snapshot;
using test::Tree;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using ExpectedLines = std::vector<Matcher<std::string>>;

// The update helper runs in-process through its driver, or as the real program.
enum class Mode { kDriver, kProgram };

int RunHelper(Mode mode, const std::vector<fs::path>& args, const fs::path& working_dir,
              const HelperSettings& settings = {}) {
  if (mode == Mode::kDriver) {
    std::vector<fs::path::string_type> words{fs::path("kov-updater").native()};
    for (const fs::path& arg : args) words.push_back(arg.native());
    return RunUpdateHelper(words, settings);
  }
  std::vector<std::string> texts;
  for (const fs::path& arg : args) texts.push_back(Utf8Path(arg));
  return test::ChildProcess(test::BuiltProgram("kov-updater"), texts, working_dir).Reap();
}

std::vector<std::string> Args(const fs::path& job_file) { return {"--job", Utf8Path(job_file)}; }

bool IsEmptyFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

// Version 1 of a launcher installed beside its version.txt and `files` data files; the launcher
// is a program that records each start with that version and its arguments. Stage(v) puts
// version v in a folder of its own with the job's file, log, manifest, staging and backup: the
// launcher and version.txt replaced, data/new.txt added, and every data file replaced and as
// many added in a new folder. job is version 2's.
struct Scene {
  explicit Scene(int files = 0) : files(files) {
    Fill(install, "1", false);
    original = Snapshot(install, false);
  }

  UpdateJob Stage(const std::string& version) const {
    const fs::path folder = dir / ("job-" + version);
    Fill(folder / "staging", version, true);
    test::WriteFile(folder / "staging" / "data" / "new.txt", "new data");
    std::string manifest = Utf8Path(launcher_name) + "\nversion.txt\ndata/new.txt\n";
    for (int i = 0; i < files; ++i) manifest += Name("data", i) + "\n" + Name("added", i) + "\n";
    test::WriteFile(folder / "manifest.txt", manifest);
    return {test::EndedProcessId(),
            install,
            folder / "staging",
            folder / "backup",
            folder / "manifest.txt",
            install / launcher_name,
            folder / "updater.log",
            {Utf8Path(record), "after update"},
            {}};
  }
  // Writes the job beside its manifest; the job file's path.
  fs::path Write(const UpdateJob& update) const {
    std::string error;
    EXPECT_TRUE(WriteUpdateJob(update.manifest.parent_path() / "job.txt", update, error)) << error;
    return update.manifest.parent_path() / "job.txt";
  }
  int Run(Mode mode, const HelperSettings& settings = {}) const {
    return RunHelper(mode, {"--job", Write(job)}, jobs, settings);
  }
  // The files of a version as staged: read before a successful run removes the staging.
  Tree Staged(const std::string& version) const {
    return Snapshot(dir / ("job-" + version) / "staging", false);
  }

  // The lines before the install, then the given ones.
  ExpectedLines LogOf(const ExpectedLines& tail) const {
    ExpectedLines lines{"kov-updater starting",
                        "job: " + Utf8Path(job_file),
                        "install root: " + Utf8Path(install),
                        "staging root: " + Utf8Path(staging),
                        "manifest: " + Utf8Path(job.manifest),
                        "restart executable: " + Utf8Path(job.restart),
                        "restart arguments: " + Utf8Path(record) + " after update",
                        "waiting for parent pid " + std::to_string(job.parent_pid),
                        "parent exited"};
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  }

  const int files;
  test::TempDir dir;
  fs::path install = dir / "install";
  fs::path record = dir / "record.txt";
  fs::path launcher_name = fs::path("launcher") += test::BuiltProgram("x").extension();
  Tree original;
  UpdateJob job = Stage("2");
  fs::path jobs = job.manifest.parent_path(), job_file = jobs / "job.txt", log = job.log,
           staging = job.staging_dir;

 private:
  static std::string Name(const char* folder, int i) {
    return std::string(folder) + "/f" + std::to_string(i) + ".dat";
  }
  void Fill(const fs::path& root, const std::string& version, bool with_added) const {
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::copy_file(test::BuiltProgram("recording_launcher"), root / launcher_name, ec);
    test::WriteFile(root / "version.txt", version);
    for (int i = 0; i < files; ++i) {
      const std::string bytes(16384, static_cast<char>('a' + i % 26));
      test::WriteFile(root / Name("data", i), version + bytes);
      if (with_added) test::WriteFile(root / Name("added", i), version + bytes);
    }
  }
};

TEST(UpdaterRun, WaitsForTheLauncherInstallsRestartsTheNewOneAndRemovesTheJob) {
  Scene scene;
  test::ChildProcess launcher(test::BuiltProgram("sleep_ms"), {"1500"});
  ASSERT_NE(launcher.pid(), 0u);
  scene.job.parent_pid = launcher.pid();
  const auto started = std::chrono::steady_clock::now();

  ASSERT_EQ(scene.Run(Mode::kProgram), 0);

  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_THAT(
      LinesOf(ReadFile(scene.log)),
      ElementsAreArray(scene.LogOf(
          {"manifest entries: 3", "backup start", "backup complete", "replacing 3 files",
           "replacement complete", "verification complete", "restart start", "restart complete",
           "install result: success", "update installed and restarted", "exit code: 0"})));
  EXPECT_EQ(test::AwaitFile(scene.record), "2|after update\n");
  EXPECT_EQ(ReadFile(scene.install / "data" / "new.txt"), "new data");
  EXPECT_FALSE(fs::exists(scene.job_file));
  EXPECT_FALSE(fs::exists(scene.staging));
  EXPECT_FALSE(fs::exists(scene.job.backup_dir));
}

// Each failed install: its exit code, its result's sentence, the previous launcher started
// again, and the job file kept for another attempt; the operations that fail() picks answer
// EIO. The installer's own lines are the sweep of failed operations'.
struct FailedInstall {
  const char* name;
  std::function<void(const Scene&)> provoke;
  int exit_code;
  std::string sentence;
  std::function<bool(const test::Call&)> fail = [](const test::Call&) { return false; };
  bool restarted = true;      // the previous launcher
  const char* version = "1";  // version.txt afterwards: "2" where the restore was incomplete
};

bool Named(const test::Call& call, const char* op, const char* file) {
  return call.op == op && call.paths.back().filename() == file;
}
void NotAProgram(const Scene& s) { test::WriteFile(s.staging / s.launcher_name, "not a program"); }
const std::string kMissing = "The update is missing data/missing.txt.";
const std::string kNotRestored = "The previous files could not be restored.";

// clang-format off
const FailedInstall kFailedInstalls[] = {
    {"RefusedJob", [](const Scene& s) {
       test::WriteFile(s.job.manifest, Utf8Path(s.launcher_name) + "\ndata/missing.txt\n");
     }, 4, kMissing},
    {"PreviousLauncherCannotStart", [](const Scene& s) {
       test::WriteFile(s.job.manifest, "data/missing.txt\n");
       fs::remove(s.job.restart);
     }, 4, kMissing, {}, false},
    {"BackupFailure", [](const Scene&) {}, 5, "Cannot back up version.txt.",
     [](const test::Call& call) { return Named(call, "back up", "version.txt"); }},
    {"FolderCannotBeMadeRolledBack", [](const Scene&) {}, 6,
     "Cannot create the folder for data/new.txt.",
     [](const test::Call& call) { return Named(call, "folders", "data"); }},
    {"NewLauncherNotAProgramRolledBack", NotAProgram, 7, "Could not start the program ("},
    {"ReplacementAndItsRollbackFail", [](const Scene&) {}, 8, kNotRestored,
     [](const test::Call& call) {
       return Named(call, "rename", "new.txt") || Named(call, "move", "version.txt");
     }, true, "2"},
    {"RestartAndItsRollbackFail", NotAProgram, 9, kNotRestored,
     [](const test::Call& call) { return Named(call, "move", "version.txt"); }, true, "2"},
    {"RecoveryOfADamagedRecordFails",
     [](const Scene& s) { test::WriteFile(s.install / ".kov-update-journal", "format=1\n"); }, 10,
     "The record of an interrupted update is damaged."},
};
// clang-format on

void PrintTo(const FailedInstall& failure, std::ostream* out) { *out << failure.name; }

class FailedUpdaterRun : public ::testing::TestWithParam<FailedInstall> {};

TEST_P(FailedUpdaterRun, RestartsThePreviousLauncherAndKeepsTheJob) {
  const FailedInstall& failure = GetParam();
  Scene scene;
  failure.provoke(scene);
  test::Fault fault{.picks = failure.fail};

  EXPECT_EQ(scene.Run(Mode::kDriver, {fault.Wrap()}), failure.exit_code);

  const std::vector<std::string> lines = LinesOf(ReadFile(scene.log));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector(lines.end() - 3, lines.end()),
              ElementsAre(StartsWith("install result: " + failure.sentence),
                          failure.restarted ? "previous launcher restarted"
                                            : "could not restart the previous launcher: Could "
                                              "not start the program (2).",
                          "exit code: " + std::to_string(failure.exit_code)));
  EXPECT_EQ(failure.restarted ? test::AwaitFile(scene.record) : ReadFile(scene.record),
            failure.restarted ? failure.version + std::string("|after update\n") : "");
  EXPECT_EQ(ReadFile(scene.install / "version.txt"), failure.version);
  EXPECT_NE(ReadFile(scene.install / "data" / "new.txt"), "new data");
  EXPECT_TRUE(fs::exists(scene.job_file));
  // A refusal keeps the staged update; an incomplete restore keeps it with the backup.
  const bool not_restored = failure.exit_code == 8 || failure.exit_code == 9;
  EXPECT_EQ(fs::exists(scene.staging),
            failure.exit_code == 4 || failure.exit_code == 10 || not_restored);
  EXPECT_EQ(fs::exists(scene.job.backup_dir), not_restored);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FailedUpdaterRun, ::testing::ValuesIn(kFailedInstalls),
                         [](const auto& info) { return std::string(info.param.name); });

// --check makes every check of a run and changes nothing but its log, nor starts anything.
TEST(HelperModes, CheckEndsAsARunWouldBeforeItsFirstChange) {
  const struct {
    const char* name;
    std::function<void(Scene&)> arrange;
    int exit_code;
    std::string result;
  } cases[] = {
      {"goes ahead", [](Scene&) {}, 0, "success"},
      {"refused job", [](Scene& s) { s.job.staging_dir = "staged"; }, 4,
       "The update job contains a relative path."},
      {"refused removal", [](Scene& s) { s.job.remove = {"data/new.txt"}; }, 4,
       "The update both installs and removes data/new.txt."},
      {"damaged record",
       [](Scene& s) { test::WriteFile(s.install / ".kov-update-journal", "format=1\n"); }, 10,
       "The record of an interrupted update is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.arrange(scene);
    const fs::path job_file = scene.Write(scene.job);
    const Tree before = Snapshot(scene.dir.path());

    EXPECT_EQ(RunHelper(Mode::kDriver, {"--check", "--job", job_file}, scene.jobs), c.exit_code);

    const std::vector<std::string> lines = LinesOf(ReadFile(scene.log));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(
        std::vector(lines.end() - 2, lines.end()),
        ElementsAre("check result: " + c.result, "exit code: " + std::to_string(c.exit_code)));
    Tree after = Snapshot(scene.dir.path());
    after.erase("job-2/updater.log");
    EXPECT_TRUE(after == before) << "a check changed more than its log";
  }
}

// --recover finishes an interrupted update, then finds nothing, and fails on a damaged record.
// The update is interrupted by the library, so that no launcher runs from the installation,
// whose program Windows would not let the recovery put back.
TEST(HelperModes, RecoverOnlyRecoversAnInterruptedUpdate) {
  Scene scene;
  test::Fault fault{.picks = [](const test::Call& call) {
    return Named(call, "rename", "new.txt") || call.op == "restore";
  }};
  ASSERT_EQ(InstallFilesWith(scene.job, {}, false, fault.Wrap()).status,
            InstallStatus::RollbackFailed);
  const fs::path log = scene.dir / "recover.log";
  const std::vector<fs::path> recover = {"--recover", scene.install, "--log", log};
  const std::string damaged = "The record of an interrupted update is damaged.";

  EXPECT_EQ(RunHelper(Mode::kDriver, recover, scene.jobs), 0);
  EXPECT_TRUE(Snapshot(scene.install, false) == scene.original) << "not recovered";
  EXPECT_EQ(RunHelper(Mode::kDriver, recover, scene.jobs), 0);
  test::WriteFile(scene.install / ".kov-update-journal", "format=1\n");
  EXPECT_EQ(RunHelper(Mode::kDriver, recover, scene.jobs), 10);

  const std::vector<std::string> lines = LinesOf(ReadFile(log));
  EXPECT_THAT(lines, Contains("recovery complete"));
  EXPECT_THAT(std::vector(lines.end() - 7, lines.end()),
              ElementsAre("nothing to recover", "exit code: 0", "kov-updater starting",
                          "recover: " + Utf8Path(scene.install), "recovery start",
                          "recovery failed: " + damaged, "exit code: 10"));
}

TEST(UpdaterIntake, RunsWithoutAJobPathExitWithTwoAndCreateNoFile) {
  const struct {
    Mode mode;
    std::vector<fs::path> args;
  } cases[] = {
      // clang-format off
      {Mode::kProgram, {}}, {Mode::kProgram, {"job.txt", "--job"}}, {Mode::kDriver, {"--job", ""}},
      {Mode::kDriver, {"--job=job.txt"}}, {Mode::kDriver, {"--JOB", "job.txt"}},
      {Mode::kProgram, {"--job", "missing/job.txt"}},  // no folder for the log
      {Mode::kDriver, {"--recover", "install"}}, {Mode::kDriver, {"--recover", "/i", "--log", "l"}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : Utf8Path(c.args.front()) + " ...");
    test::TempDir dir;
    EXPECT_EQ(RunHelper(c.mode, c.args, dir.path()), kExitNoUsableJob);
    EXPECT_TRUE(IsEmptyFolder(dir.path()));
  }
}
// Jobs that cannot be read or named are told in the log beside the last named job, appended.
TEST(UpdaterIntake, UnreadableJobsAreAppendedToTheLogBesideTheLastNamedJob) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  test::WriteFile(dir / "updater.log", "earlier run\n");
  // A name that has no UTF-8 form: an unpaired surrogate on Windows, a stray byte elsewhere.
#ifdef _WIN32
  const fs::path unnamed = dir / std::wstring{L'j', static_cast<wchar_t>(0xD800), L'b'};
#else
  const fs::path unnamed = dir / "j\xff";
#endif
  const fs::path damaged = dir / "damaged.txt";
  test::WriteFile(damaged, "format=1\nparent_pid=1\ninstall_dir=C:\\\xff\n");

  EXPECT_EQ(RunHelper(Mode::kProgram, {"--job", "job.txt"}, dir.path()), 2);
  EXPECT_EQ(RunHelper(Mode::kProgram, {"first", "--job", "a/job.txt", "x", "--job", "job.txt"},
                      dir.path()),
            2);
  EXPECT_EQ(RunHelper(Mode::kDriver, {"--job", unnamed}, dir.path()), 2);
  EXPECT_EQ(RunHelper(Mode::kDriver, {"--job", damaged}, dir.path()), 2);

  const std::string unreadable = "job read failed: Cannot read the update job.";
  EXPECT_THAT(LinesOf(ReadFile(dir / "updater.log")),
              ElementsAre("earlier run", "kov-updater starting", "job: job.txt", unreadable,
                          "exit code: 2", "kov-updater starting", "job: job.txt", unreadable,
                          "exit code: 2", "kov-updater starting",
                          "job read failed: The update job path cannot be written as UTF-8 text.",
                          "exit code: 2", "kov-updater starting", "job: " + Utf8Path(damaged),
                          "job read failed: The update job is damaged.", "exit code: 2"));
  EXPECT_TRUE(IsEmptyFolder(dir / "a"));
}

// The log moves to the job's own file after the first two lines, only where the job may write,
// an absolute path outside the installation, and only when that file opens. Else the lines go
// on in the first log beside the job file, which so tells a refusal of the log itself.
TEST(UpdaterLog, MovesToTheJobsLogOnlyWhereTheJobMayWriteAndTheFileOpens) {
  const std::string relative = "The update job contains a relative path.";
  const std::string empty = "The update manifest is empty.";
  const struct {
    const char* log;  // below the scratch folder unless "u.log"; null: an empty one
    std::string refusal;
    bool switched;
  } cases[] = {
      {"elsewhere.log", empty, true},
      {"no such folder/u.log", empty, false},
      {"install/u.log", "The update job must not write into the installation before replacement.",
       false},
      {"u.log", relative, false},
      {nullptr, relative, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log ? c.log : "empty");
    Scene scene;
    test::WriteFile(scene.job.manifest, "");
    scene.job.args = {"", "x", "", "y"};
    scene.job.log = !c.log || c.log == std::string("u.log") ? fs::path("u.log") : scene.dir / c.log;
    scene.Write(scene.job);
    if (!c.log) {  // which the writer refuses
      std::string text = ReadFile(scene.job_file);
      const std::size_t value = text.find("\nlog=") + 5;
      test::WriteFile(scene.job_file, text.erase(value, text.find('\n', value) - value));
    }

    EXPECT_EQ(RunHelper(Mode::kProgram, {"--job", scene.job_file}, scene.jobs), 4);

    ExpectedLines all = scene.LogOf(
        {"install result: " + c.refusal, "previous launcher restarted", "exit code: 4"});
    all[6] = "restart arguments: x  y";  // a leading empty one adds no space
    if (c.log && !c.switched && c.refusal == empty) {
      all.insert(all.begin() + 2, "log switch failed: Cannot open the job's log file " +
                                      Utf8Path(scene.job.log) + ".");
    }
    const auto moved = c.switched ? all.begin() + 2 : all.end();
    EXPECT_THAT(LinesOf(ReadFile(scene.log)), ElementsAreArray(all.begin(), moved));
    EXPECT_THAT(LinesOf(ReadFile(c.switched ? scene.job.log : fs::path())),
                ElementsAreArray(moved, all.end()));
    EXPECT_FALSE(fs::exists(scene.jobs / "u.log"));  // the helper's working folder
    EXPECT_FALSE(fs::exists(scene.install / "u.log"));
  }
}

TEST(UpdaterRun, ALauncherThatOutlivesTheWaitEndsTheRunWithThreeAndStartsNothing) {
  Scene scene;
  test::ChildProcess launcher(test::BuiltProgram("sleep_ms"), {"60000"});
  scene.job.parent_pid = launcher.pid();
  HelperSettings settings;
  settings.parent_wait = std::chrono::milliseconds(50);

  EXPECT_EQ(scene.Run(Mode::kDriver, settings), 3);

  ExpectedLines lines = scene.LogOf({"exit code: 3"});
  lines.end()[-2] = "parent wait failed: The launcher did not exit in time.";
  EXPECT_THAT(LinesOf(ReadFile(scene.log)), ElementsAreArray(lines));
  EXPECT_EQ(ReadFile(scene.install / "version.txt"), "1");
  EXPECT_EQ(ReadFile(scene.record), "");
}

// A fault of the helper's own, thrown from a file operation, ends the run with its lines and a
// documented code instead of an abort, and the next run restores whatever it left.
TEST(UpdaterRun, AFaultOfItsOwnEndsTheRunWithItsLinesAndTheNextRunFinishesTheUpdate) {
  const struct {
    const char* op;  // the first call of it throws
    int exit_code;   // 8 once the record of the run is on the disk
  } cases[] = {{"back up", 4}, {"rename", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Scene scene;
    test::Fault fault{.picks = [&c](const test::Call& call) {
      if (call.op == c.op) throw std::bad_alloc();
      return false;
    }};

    EXPECT_EQ(scene.Run(Mode::kDriver, {fault.Wrap()}), c.exit_code);

    const std::vector<std::string> lines = LinesOf(ReadFile(scene.log));
    EXPECT_THAT(
        std::vector(lines.end() - 3, lines.end()),
        ElementsAre("run failed: The update helper stopped at an unexpected fault "
                    "(std::bad_alloc).",
                    "previous launcher restarted", "exit code: " + std::to_string(c.exit_code)));
    EXPECT_EQ(test::AwaitFile(scene.record), "1|after update\n");
    EXPECT_EQ(IsInterruptedUpdatePending(scene.install), c.exit_code == 8);
    EXPECT_EQ(scene.Run(Mode::kDriver), 0);
    EXPECT_EQ(ReadFile(scene.install / "version.txt"), "2");
  }
}

// Kills the helper as soon as its log shows the line, plus a moment; the log as it was then.
std::string KillAt(const fs::path& job_file, const fs::path& log, const std::string& line,
                   std::chrono::milliseconds later) {
  auto helper =
      std::make_unique<test::ChildProcess>(test::BuiltProgram("kov-updater"), Args(job_file));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!::testing::Value(ReadFile(log), HasSubstr(line + "\n")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(later);
  helper.reset();  // killed outright: TerminateProcess or SIGKILL
  return ReadFile(log);
}

TEST(KilledHelper, RerunEndsWhollyNewOrWhollyOriginalWithAFailureExit) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    bool good_launcher;
    const char* line;  // null: the replacing line
    milliseconds later;
  } cases[] = {
      {"during the backup", true, "backup start", milliseconds(0)},
      {"early in the replacement", true, nullptr, milliseconds(0)},
      {"late in the replacement", true, nullptr, milliseconds(20)},
      {"before the restart", true, "verification complete", milliseconds(0)},
      {"early in the rollback", false, "rollback start", milliseconds(0)},
      {"late in the rollback", false, "rollback start", milliseconds(100)},
  };
  // Enough files that each phase lasts long enough to be hit; Wine runs each step slower.
  const int files = test::RunningUnderWine() ? 60 : 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(files);
    if (!c.good_launcher) test::WriteFile(scene.staging / scene.launcher_name, "not a program");
    const Tree updated = scene.Staged("2");
    const std::string line =
        c.line != nullptr ? c.line : "replacing " + std::to_string(2 * files + 3) + " files";
    const std::string at_kill = KillAt(scene.Write(scene.job), scene.log, line, c.later);
    const int exit_code =
        test::ChildProcess(test::BuiltProgram("kov-updater"), Args(scene.job_file)).Reap();
    // Folders are left out: those a rolled-back run made stay.
    const Tree after = Snapshot(scene.install, false);
    // Trees of this size are not printed: only which version the installation holds counts.
    EXPECT_TRUE(after == (c.good_launcher ? updated : scene.original)) << "exit code " << exit_code;
    // Killed in the clean-up, the rerun may find the staging partly removed and refuse.
    const bool cleaning_up = ::testing::Value(
        at_kill, AnyOf(HasSubstr("restart complete\n"), HasSubstr("rollback complete\n")));
    EXPECT_TRUE(exit_code == (c.good_launcher ? 0 : 7) || (cleaning_up && exit_code == 4))
        << "exit code " << exit_code;
    const std::vector<std::string> lines = LinesOf(at_kill);
    std::cout << c.name << ": killed after \"" << (lines.empty() ? "" : lines.back())
              << "\", rerun " << exit_code << "\n";
  }
}

// The helper shipped in the installation and started from there replaces its own program like
// any other file (Windows refuses to replace a running program), recovers it like any other, and
// the next run leaves nothing of either behind.
TEST(SelfUpdate, AHelperRunFromTheInstallationReplacesItselfAndTheNextRunLeavesNoTrace) {
  Scene scene(1);
  const fs::path name = fs::path("kov-updater") += test::BuiltProgram("x").extension();
  const fs::path helper = scene.install / name;
  fs::copy_file(test::BuiltProgram("kov-updater"), helper);
  // Version 2's helper: the same program with bytes after its end, which it ignores.
  const fs::path staged = scene.staging / name;
  fs::copy_file(test::BuiltProgram("kov-updater"), staged);
  std::ofstream(staged, std::ios::binary | std::ios::app) << "version 2";
  std::ofstream(scene.job.manifest, std::ios::binary | std::ios::app) << Utf8Path(name) << "\n";
  const std::string helper2 = ReadFile(staged);

  EXPECT_EQ(test::ChildProcess(helper, Args(scene.Write(scene.job))).Reap(), 0);
  EXPECT_TRUE(ReadFile(helper) == helper2) << "the helper of version 2 is not in place";
  // A record of a run cut short after it replaced the helper: the helper it left puts its
  // predecessor back over its own program.
  const fs::path backup = scene.dir / "cut-short";
  fs::create_directories(backup);
  fs::copy_file(test::BuiltProgram("kov-updater"), backup / name);
  std::error_code ec;
  test::WriteFile(scene.install / ".kov-update-journal",
                  "format=1\nstate=replacing\nbackup=" + Utf8Path(ResolvedPath(backup, ec)) +
                      "\nreplaced=" + Utf8Path(name) + "\nend\n");
  EXPECT_EQ(test::ChildProcess(helper, {"--recover", Utf8Path(scene.install)}).Reap(), 0);
  const std::string helper1 = ReadFile(test::BuiltProgram("kov-updater"));
  EXPECT_TRUE(ReadFile(helper) == helper1) << "the earlier helper is not back";
  EXPECT_EQ(test::ChildProcess(helper, Args(scene.Write(scene.Stage("3")))).Reap(), 0);

  for (const auto& [path, bytes] : Snapshot(scene.install)) {
    EXPECT_THAT(path, ::testing::Not(StartsWith(".kov-update-")));
  }
  EXPECT_TRUE(ReadFile(helper) == helper1) << "the earlier helper is not in place";
}

TEST(RacingHelpers, TwoHelpersOnOneInstallationEndWhollyOneVersion) {
  Scene scene(100);
  const fs::path job2 = scene.Write(scene.job);
  const fs::path job3 = scene.Write(scene.Stage("3"));
  const Tree version2 = scene.Staged("2");
  const Tree version3 = scene.Staged("3");
  test::ChildProcess first(test::BuiltProgram("kov-updater"), Args(job2));
  test::ChildProcess second(test::BuiltProgram("kov-updater"), Args(job3));
  EXPECT_EQ(first.Reap(), 0);
  EXPECT_EQ(second.Reap(), 0);
  const Tree after = Snapshot(scene.install, false);
  EXPECT_TRUE(after == version2 || after == version3);
}

}  // namespace
}  // namespace kov::update
