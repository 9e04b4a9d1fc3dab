// Starting programs, and what a started program sees of itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/test_util.h"
#include "update/internal/process_platform.h"
#include "update/internal/utf8.h"
#include "update/process.h"
#include "update/update_job.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kov::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

// What echo_args reported, by label; empty when it did not report within the bound. The report
// is removed, so that the next child's can be awaited.
using Echo = std::map<std::string, Words>;

Echo AwaitEcho(const fs::path& folder, milliseconds bound = seconds(20)) {
  std::istringstream in(test::AwaitFile(folder / "echo-args.txt", bound));
  Echo echo;
  std::string label;
  for (std::size_t size; in >> label >> size && in.get() == ':'; in.get()) {
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    echo[label].push_back(bytes);
  }
  std::error_code ec;
  fs::remove(folder / "echo-args.txt", ec);
  return echo;
}

bool IsFolder(const Words& reported_cwd, const fs::path& folder) {
  std::error_code ec;
  return reported_cwd.size() == 1 && fs::equivalent(PathFromUtf8(reported_cwd[0]), folder, ec);
}

// The test variables in several letter cases, and near misses that stripping must keep.
constexpr std::tuple<const char*, const char*, bool> kVariables[] = {
    {"RX9_UPDATE_TEST", "1", true},
    {"rx9_update_test_current_version", "2", true},
    {"Rx9_Update_Test_Release_Json", "3", true},
    {"RX9_UPDATE_TEST_ASSET_SHA256", "4", true},
    {"RX9_UPDATE_TEST_ASSET_SHA2567", "longer name", false},
    {"RX9_UPDATE_TES", "shorter name", false},
    {"KOV_LAUNCH_VALUE", "RX9_UPDATE_TEST=only in the value", false}};

void ExpectEnvironment(const Words& environment, bool stripped) {
  for (const auto& [name, value, test_variable] : kVariables) {
    const std::string entry = std::string(name) + "=" + value;
    EXPECT_EQ(std::ranges::count(environment, entry), stripped && test_variable ? 0 : 1) << entry;
  }
}

// Sets the variables in this process's environment, or removes them.
void SetVariables(bool set) {
  for (const auto& [name, value, test_variable] : kVariables) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, set ? value : nullptr);
#else
    set ? setenv(name, value, 1) : unsetenv(name);
#endif
  }
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() { SetVariables(true); }
  ~LaunchTest() override { SetVariables(false); }

  // Starts echo_args in dir_ and checks its folder and environment. A stripped start followed
  // by one that inherits also shows that stripping left this process's own environment alone.
  Echo Run(const Words& arguments, bool strip) {
    std::string error = "untouched";
    EXPECT_TRUE(LaunchApplication(program_, arguments, dir_.path(), error, strip)) << error;
    EXPECT_EQ(error, "untouched");
    Echo echo = AwaitEcho(dir_.path());
    EXPECT_TRUE(IsFolder(echo["cwd"], dir_.path()));
    ExpectEnvironment(echo["env"], strip);
    return echo;
  }

  test::TempDir dir_;
  fs::path program_ = test::BuiltProgram("echo_args");
};

TEST_F(LaunchTest, ArgumentsReachTheChildUnchanged) {
#ifdef _WIN32
  const std::string not_utf8 = "bad \xEF\xBF\xBD byte";  // U+FFFD in place of the stray byte
#else
  const std::string not_utf8 = "bad \xFF byte";
#endif
  const std::vector<Words> cases = {
      {},
      {"plain", "two words", "tab\there", "line\nfeed", "vertical\vtab", "  ", "cr\ronly", "\r"},
      {"a\"b", "a\\\"b", "\"", "\"\"", "\\\"", "say \"hi\" \\\\\"there\\\""},
      {"C:\\dir\\", "dir name\\", "a\\\\b c", "two at end\\\\", "\\", "\\\\server\\share\\"},
      {"", "between empty texts", "", "\xC3\x9C", "\xE6\x97\xA5 \xE8\xAA\x9E", "\xF0\x9F\x8E\xAE"},
      {"bad \xFF byte"},
  };
  for (const Words& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const bool strip = arguments.size() != 1;  // both ways of handing over the environment
    Echo echo = Run(arguments, strip);
    const Words received = strip ? arguments : Words{not_utf8};
    EXPECT_EQ(echo["argv"], received);
    EXPECT_EQ(echo["args"], received);  // on Windows as CommandLineToArgvW splits the line
  }
}

TEST_F(LaunchTest, FailedStartsNameTheCode) {
#ifdef _WIN32
  const std::string missing_folder = "267";  // ERROR_DIRECTORY
#else
  const std::string missing_folder = "2";                    // ENOENT
#endif
  const std::tuple<fs::path, fs::path, std::string> cases[] = {
      {dir_ / "missing-program", dir_.path(), "2"}, {program_, dir_ / "missing", missing_folder}};
  for (const bool strip : {false, true}) {
    for (const auto& [program, folder, code] : cases) {
      std::string error;
      EXPECT_FALSE(LaunchApplication(program, {"x"}, folder, error, strip));
      EXPECT_EQ(error, "Could not start the program (" + code + ").") << program << strip;
    }
  }
}

TEST_F(LaunchTest, UpdateHelperStartsInTheJobFolderWithAnAbsoluteJobPath) {
  const fs::path job = dir_ / "job folder" / "update job.txt";
  test::WriteFile(job, "format=1\n");
  const std::pair<fs::path, fs::path> missing[] = {{program_, job.parent_path() / "other.txt"},
                                                   {dir_ / "missing-helper", job},
                                                   {program_, job.parent_path()}};
  for (const auto& [helper, job_file] : missing) {
    std::string error;
    EXPECT_FALSE(LaunchUpdateHelper(helper, job_file, error)) << helper << " " << job_file;
    EXPECT_EQ(error, "The update helper is missing from this installation.");
  }

  // Relative paths are the caller's: the helper is found from here, and the job path it gets
  // must still name the job once it runs in the job's folder.
  fs::copy_file(program_, dir_ / program_.filename());
  const fs::path caller_folder = fs::current_path();
  fs::current_path(dir_.path());
  std::string error;
  const bool started = LaunchUpdateHelper(program_.filename(), fs::relative(job), error);
  fs::current_path(caller_folder);
  ASSERT_TRUE(started) << error;
  Echo echo = AwaitEcho(job.parent_path());
  EXPECT_EQ(echo["argv"], (Words{"--job", Utf8Path(job)}));
  EXPECT_TRUE(IsFolder(echo["cwd"], job.parent_path()));
  ExpectEnvironment(echo["env"], false);
#ifndef _WIN32
  test::WriteFile(dir_ / "job\xFF.txt", "format=1\n");
  EXPECT_FALSE(LaunchUpdateHelper(program_, dir_ / "job\xFF.txt", error));
  EXPECT_EQ(error, "The update job file's path has no UTF-8 form.");
#endif
}

TEST_F(LaunchTest, LeavesNoChildAndNoDescriptorBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows closes the handles and inherits none by its own flags";
#else
  const int inheritable = open(program_.c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  EXPECT_THAT(Run({}, false)["fd"],
              ::testing::Not(::testing::Contains(std::to_string(inheritable))));
  close(inheritable);
  // A program that goes on running is neither waited for nor left as our child.
  const auto start = Clock::now();
  std::string error;
  ASSERT_TRUE(LaunchApplication("/bin/sleep", {"3"}, dir_.path(), error, false)) << error;
  EXPECT_LT(Clock::now() - start, seconds(2));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a started program is still our child";
#endif
}

std::optional<std::string> BatchLine(const std::string& script, const Words& arguments) {
  const std::optional<Utf16String> line = BuildBatchCommandLine(
      *Utf16FromUtf8("C:\\Windows\\system32\\cmd.exe"), *Utf16FromUtf8(script), arguments);
  if (!line) return std::nullopt;
  return Utf8FromUtf16(*line);
}

TEST(BatchCommandLine, QuotesEveryWordCmdWouldActOnAndRefusesOnlyLineBreaksAndNul) {
  // A trailing backslash is doubled, so that a script forwarding "%~1" hands over C:\dir\ , and
  // so are backslashes before a doubled quote.
  Words arguments = {"AZaz09",   "C:/x.y-1_2@#$*+?:\\z", "two words", "tab\there", "", "\xC3\x9C",
                     "C:\\dir\\"};
  arguments.insert(arguments.end(), {"100%", "%PATH%", "say \"hi\"", "a\\\"b"});
  std::string written =
      "C:\\Windows\\system32\\cmd.exe /d /e:ON /v:OFF /c \"\"C:\\100%%cd:~,% games\\run.bat\" "
      "AZaz09 C:/x.y-1_2@#$*+?:\\z \"two words\" \"tab\there\" \"\" \"\xC3\x9C\" \"C:\\dir\\\\\" "
      "\"100%%cd:~,%\" \"%%cd:~,%PATH%%cd:~,%\" \"say \"\"hi\"\"\" \"a\\\\\"\"b\"";
  for (const char special : std::string_view("&|<>^(),;=!'`~[]{}")) {
    arguments.push_back(std::string("a") + special + "b");
    written += std::string(" \"a") + special + "b\"";
  }
  EXPECT_EQ(BatchLine("C:\\100% games\\run.bat", arguments), written + "\"");
  EXPECT_TRUE(CanPassArguments(PathFromUtf8("C:\\100% games\\run.bat"), arguments));
  EXPECT_TRUE(CanPassArguments(PathFromUtf8("C:\\run.exe"), {"line\nfeed"}));
  // Paths are UTF-16 only on Windows, where a batch file runs through cmd.exe.
  const bool through_cmd = sizeof(fs::path::value_type) == 2;
  for (const std::string& word : Words{"cr\ronly", "line\nfeed", std::string("nul\0inside", 10)}) {
    EXPECT_EQ(BatchLine("C:\\run.bat", {"plain", word}), std::nullopt) << word;
    EXPECT_NE(CanPassArguments(PathFromUtf8("C:\\run.CMD"), {"plain", word}), through_cmd);
  }
  EXPECT_EQ(BatchLine("C:\\line\nfeed.bat", {}), std::nullopt);
  EXPECT_NE(CanPassArguments(PathFromUtf8("C:\\line\nfeed.bat"), {}), through_cmd);
}

TEST(BatchCommandLine, BatchFilesAreKnownByTheirExtensionAsWindowsReadsIt) {
  const std::pair<const char*, bool> names[] = {
      {"C:\\a\\run.bat", true}, {"run.CMD", true},
      {"run.Bat", true},        {"run.bat. . ", true},
      {".bat", true},           {"C:\\a.bat\\run.exe", false},
      {"run.bat.exe", false},   {"run.batch", false},
      {"bat", false},           {"", false}};
  for (const auto& [name, batch] : names) {
    EXPECT_EQ(IsBatchFileName(*Utf16FromUtf8(name)), batch) << name;
  }
}

// Wine has a cmd.exe of its own, so the whole start runs there: a script forwards %* to
// echo_args, which reports the words as its C runtime splits them. Wine 8's batch files expand
// the text of %* a second time, which Windows does not, so there no percent sign gets through
// a script and the last three words stay out; echo_args then also takes the script's place,
// which shows what cmd.exe hands it. %PATH% comes first, so that a sign left unbroken expands
// it instead of pairing with a later word's sign into an unknown name, which cmd leaves alone.
TEST(BatchRestart, ArgumentsReachAProgramBehindTheScriptExactlyOrNothingStarts) {
#ifndef _WIN32
  GTEST_SKIP() << "only Windows starts .bat and .cmd files through cmd.exe";
#else
  const test::TempDir dir;
  const fs::path echo_args = test::BuiltProgram("echo_args");
  const fs::path script = dir / "100% & more" / "Forward.CMD";
  test::WriteFile(script, "@echo off\r\n\"" + Utf8Path(echo_args) + "\" %*\r\n");
  const Words words = {"a&b",           "x|y",  "^caret",     "<in>",   "q\"&echo INJECTED>FILE&",
                       "quote\"inside", "",     "trailing\\", "a\\\"b", "!x!(1),;=",
                       "%PATH%",        "100%", "%cd:~,%"};
  const Words to_script(words.begin(), words.end() - (test::RunningUnderWine() ? 3 : 0));
  std::string error;
  ASSERT_TRUE(LaunchApplication(script, to_script, dir.path(), error, true)) << error;
  EXPECT_EQ(AwaitEcho(dir.path())["argv"], to_script);

  std::wstring line = *BuildBatchCommandLine(L"cmd.exe", echo_args.native(), words);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             dir.path().c_str(), &startup, &started));
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  EXPECT_EQ(AwaitEcho(dir.path())["argv"], words);

  const std::string refused =
      "The program is a batch file, and its path or an argument holds a character that cannot "
      "be passed to it safely.";
  const std::tuple<fs::path, Words, std::string> failures[] = {
      {script, {"plain", "line\nfeed"}, refused},
      {dir / "missing.bat", {"cr\r"}, refused},  // refused before the script is looked up
      {dir / "missing.bat", {"plain"}, "Could not start the program (2)."}};
  for (const auto& [program, arguments, sentence] : failures) {
    EXPECT_FALSE(LaunchApplication(program, arguments, dir.path(), error, true));
    EXPECT_EQ(error, sentence) << program;
  }
  EXPECT_EQ(test::AwaitFile(dir / "echo-args.txt", seconds(1)), "") << "a refused start ran";
  EXPECT_FALSE(fs::exists(dir / "FILE")) << "an argument ran a command";
#endif
}

// echo_args reports the id, executable and arguments as the library reads them in the child.
TEST(ProcessIdentity, AChildSeesItsOwnIdExecutableAndArguments) {
  const test::TempDir dir;
  const Words arguments{"two words", "", "--job"};  // LaunchTest passes many more forms
  fs::path program = test::BuiltProgram("echo_args");
  // Windows starts no program from beyond MAX_PATH (and Wine crashes trying), so the grown
  // buffer for a path longer than 1023 characters is seen on POSIX only.
#ifndef _WIN32
  const fs::path deep = dir / std::string(250, 'd') / std::string(250, 'e') /
                        std::string(250, 'f') / std::string(250, 'g') / std::string(100, 'h');
  fs::create_directories(deep);
  fs::copy_file(program, deep / "echo_args");
  program = deep / "echo_args";
#endif
  const test::ChildProcess child(program, arguments, dir.path());
  Echo echo = AwaitEcho(dir.path());
  EXPECT_EQ(echo["pid"], Words{std::to_string(child.pid())});
  EXPECT_EQ(echo["exe"], Words{Utf8Path(program)});
  EXPECT_EQ(echo["args"], arguments);
}

// Interrupts the thread that makes it with a signal every 20 ms while it lives, as a stray
// signal would: a wait must go on through it.
struct Interrupter {
#ifndef _WIN32
  Interrupter() {
    struct sigaction ignored {};
    ignored.sa_handler = [](int) {};
    sigaction(SIGUSR1, &ignored, nullptr);
    thread = std::thread([this, waiter = pthread_self()] {
      while (running) pthread_kill(waiter, SIGUSR1), std::this_thread::sleep_for(milliseconds(20));
    });
  }
  ~Interrupter() {
    running = false;
    thread.join();
  }
  std::atomic<bool> running{true};
  std::thread thread;
#endif
};

// Each child is first waited for too briefly, then until it ends, through stray signals; once it
// is reaped, its id, 0 (no single process on either platform) and the largest id all count as
// ended.
TEST(WaitForProcess, ReturnsOnceTheProcessEndsOrGivesUpAfterTheTimeOut) {
  for (const int timeout : {-1, 60000}) {
    SCOPED_TRACE(timeout);
    test::ChildProcess child(test::BuiltProgram("sleep_ms"), {"1500"});
    for (const int too_short : {0, 300}) {
      std::string error;
      const auto start = Clock::now();
      EXPECT_FALSE(WaitForProcess(child.pid(), too_short, error)) << too_short;
      EXPECT_GE(Clock::now() - start, milliseconds(too_short * 9 / 10));  // timer granularity
      EXPECT_EQ(error, "The launcher did not exit in time.");
    }
    // Its parent reaps it as it ends, as the launcher's parent would.
    std::thread reaper([&child] { child.Reap(); });
    std::string error = "untouched";
    {
      [[maybe_unused]] const Interrupter signals;
      EXPECT_TRUE(WaitForProcess(child.pid(), timeout, error));
    }
    reaper.join();
    for (const unsigned long gone : {child.pid(), 0ul, 4294967295ul}) {
      EXPECT_TRUE(WaitForProcess(gone, 60000, error)) << gone;
    }
    EXPECT_EQ(error, "untouched");
  }
}

}  // namespace
}  // namespace kov::update
