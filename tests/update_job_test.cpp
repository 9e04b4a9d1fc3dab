/*
 * Checks the UTF-8, UTF-16 and path conversions, and the update job file built on them.
 * WriteUpdateJob writes fixed key=value lines that ReadUpdateJob reads back equal. A value the
 * line format cannot carry is refused, and the target file is left unchanged. ReadUpdateJob
 * tolerates other line ends, key orders and unknown keys, and reports the first line it cannot
 * accept. AwaitUpdateExitCode is checked against logs that hold several runs.
 */
#include "update/update_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <tuple>

#include "tests/test_util.h"
#include "update/internal/utf8.h"

namespace kov::update {
namespace {

using std::filesystem::path;
// Selects how to build a path that has no UTF-8 form: a stray byte where paths hold bytes, an
// unpaired surrogate where they hold wide characters.
constexpr bool kNarrowPaths = sizeof(path::value_type) == 1;

// The strict conversions refuse malformed text wholly; the path forms are built on them.
TEST(PathText, WellFormedTextKeepsItsCharactersAndMalformedIsRefusedWholly) {
  // clang-format off
  const std::pair<const char*, std::u16string> well_formed[] = {
      {"", u""}, {"D:\\\xC3\x9C\x62ung\\a.txt", u"D:\\\u00DCbung\\a.txt"},
      {"\x7F\xC2\x80\xDF\xBF", u"\u007F\u0080\u07FF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", u"\u0800\uD7FF\uE000\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"}, {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"}};
  // Literals are split as in "a\xBF" "b" because a hex escape takes every following hex digit, so
  // "\xBFb" would be one character.
  const char* const malformed[] = {
      "\x80", "a\xBF" "b", "\xFF", "\xFE",                              // stray and unused bytes
      "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",       // overlong forms
      "\xED\xA0\x80", "\xED\xBF\xBF",                                   // encoded surrogates
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",   // above U+10FFFF
      "\xC3", "a\xE2\x82", "\xF0\x9F\x98", "\xE2\x82" "a"};             // cut short
  // A surrogate alone, a low one before a high one, or two high ones in a row have no UTF-8 form.
  const std::u16string unpaired[] = {u"\xD800", u"a\xDC00", u"\xD800" u"a", u"\xDBFF\xDBFF",
                                     u"\xDC00\xD800"};
  // clang-format on
  for (const auto& [utf8, utf16] : well_formed) {
    SCOPED_TRACE(utf8);
    const Utf16String wide(utf16.begin(), utf16.end());
    EXPECT_EQ(Utf16FromUtf8(utf8), wide);
    EXPECT_EQ(Utf8FromUtf16(wide), utf8);
    // The path built from the text must give back the same UTF-8 bytes.
    EXPECT_EQ(Utf8Path(PathFromUtf8(utf8)), utf8);
  }
  for (const char* text : malformed) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_FALSE(IsValidUtf8(text));
    EXPECT_EQ(Utf16FromUtf8(text), std::nullopt);
    // Malformed text yields no partial result: the UTF-16 form is nullopt and the path form
    // throws.
    EXPECT_THROW(PathFromUtf8(text), std::runtime_error);
  }
  for (const std::u16string& text : unpaired) {
    EXPECT_EQ(Utf8FromUtf16(Utf16String(text.begin(), text.end())), std::nullopt);
  }
  // A view that ends inside a sequence or a pair is cut short, whatever follows it in memory.
  EXPECT_FALSE(IsValidUtf8(std::string_view("\xC3\xA4", 1)));
  // A well-formed pair, of which the view holds only the high half.
  const Utf16String pair = {static_cast<Utf16Char>(0xD800), static_cast<Utf16Char>(0xDC00)};
  EXPECT_EQ(Utf8FromUtf16(Utf16View(pair.data(), 1)), std::nullopt);
}

// Every key the reader requires, once each; kBaseJob is the job this text must read as, with no
// arguments and no removals.
const std::string kBase =
    "format=1\nparent_pid=42\ninstall_dir=/i\nstaging_dir=/s\nbackup_dir=/b\nmanifest=/m\n"
    "restart=/r\nlog=/l\n";
const UpdateJob kBaseJob{42, "/i", "/s", "/b", "/m", "/r", "/l", {}, {}};

// Every member, so that a mismatch names the member.
auto Members(const UpdateJob& job) {
  // A tuple of references, so EXPECT_EQ prints both jobs member by member on a mismatch.
  return std::tie(job.parent_pid, job.install_dir, job.staging_dir, job.backup_dir, job.manifest,
                  job.restart, job.log, job.args, job.remove);
}

// Exercises the writer with a non-ASCII path, a value that contains "=" (only the first "="
// separates key from value), an empty argument and two removals.
UpdateJob SampleJob() {
  UpdateJob job = kBaseJob;
  job.parent_pid = 4321;
  job.install_dir = PathFromUtf8("D:\\\xC3\x9C\x62ung");
  job.staging_dir = "/s=t";
  job.args = {"--a", ""};
  job.remove = {"old/a.dll", "b.txt"};
  return job;
}

TEST(UpdateJobWriter, WritesTheFixedLinesAndReadsBackEqual) {
  test::TempDir dir;
  // Preset, so the check below shows that success clears error.
  std::string error = "stale";
  ASSERT_TRUE(WriteUpdateJob(dir / "job.txt", SampleJob(), error));
  EXPECT_EQ(error, "");
  // Fixed order: format, parent_pid, the six paths, then each argument and each removal in its own
  // order; the empty argument is written as "arg=".
  EXPECT_EQ(test::ReadFile(dir / "job.txt"),
            "format=1\nparent_pid=4321\ninstall_dir=D:\\\xC3\x9C\x62ung\nstaging_dir=/s=t\n"
            "backup_dir=/b\nmanifest=/m\nrestart=/r\nlog=/l\narg=--a\narg=\nremove=old/a.dll\n"
            "remove=b.txt\n");
  const auto read = ReadUpdateJob(dir / "job.txt", error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(Members(*read), Members(SampleJob()));
}

TEST(UpdateJobWriter, RefusesWhatTheFileCannotCarryAndLeavesTheFileAlone) {
  const path no_utf8_form = kNarrowPaths ? path("/x\xFF") : path(std::wstring(1, wchar_t(0xD800)));
  // clang-format off
  const std::pair<std::function<void(UpdateJob&)>, const char*> cases[] = {
      {[](UpdateJob& j) { j.install_dir.clear(); }, "path"},
      {[](UpdateJob& j) { j.log.clear(); }, "path"},
      {[](UpdateJob& j) { j.staging_dir = "/s\r"; }, "path"},
      {[](UpdateJob& j) { j.restart = "/r\nx"; }, "path"},
      {[&](UpdateJob& j) { j.manifest = no_utf8_form; }, "path"},
      {[](UpdateJob& j) { j.args.push_back("a\nb"); }, "argument"},
      {[](UpdateJob& j) { j.args.insert(j.args.begin(), "\r"); }, "argument"},
      {[](UpdateJob& j) { j.log += path(std::string(1, '\0')) += "x"; }, "path"},
      {[](UpdateJob& j) { j.args.push_back(std::string("a\0b", 3)); }, "argument"},
      {[](UpdateJob& j) { j.remove.push_back("a\nb"); }, "argument"}};
  // clang-format on
  for (const auto& [change, what] : cases) {
    // Each case gets a fresh folder whose job.txt already holds "keep", so a refused write is
    // shown to leave an existing file as it was.
    test::TempDir dir;
    test::WriteFile(dir / "job.txt", "keep");
    UpdateJob job = SampleJob();
    change(job);
    std::string error;
    EXPECT_FALSE(WriteUpdateJob(dir / "job.txt", job, error));
    EXPECT_EQ(error, std::string("The update job contains an invalid ") + what + ".");
    EXPECT_EQ(test::ReadFile(dir / "job.txt"), "keep");
  }
  test::TempDir dir;
  // A parent folder that does not exist, a folder as the target, and /dev/full, where writing
  // fails for lack of space, all give the same sentence.
  std::vector<path> unwritable{dir / "missing" / "job.txt", dir.path()};
  std::error_code ec;
  if (std::filesystem::exists("/dev/full", ec)) unwritable.push_back("/dev/full");  // full disk
  for (const auto& target : unwritable) {
    std::string error;
    EXPECT_FALSE(WriteUpdateJob(target, SampleJob(), error)) << target;
    EXPECT_EQ(error, "Cannot write the update job.") << target;
  }
}

// The TempDir is removed on return, after the job has been read.
std::optional<UpdateJob> ReadText(const std::string& text, std::string& error) {
  test::TempDir dir;
  test::WriteFile(dir / "job.txt", text);
  return ReadUpdateJob(dir / "job.txt", error);
}

TEST(UpdateJobReader, AcceptsWhatTheWriterNeverProduces) {
  using Change = std::function<void(UpdateJob&)>;
  // The expected jobs show the reader's rules: a later line for a key replaces an earlier one, a
  // key that differs in case or carries a space is ignored, only one CR before an LF is stripped,
  // leading zeros and 4294967295 are accepted as a pid, an empty log is read though the writer
  // refuses it, and arg and remove lines collect in file order wherever they stand.
  const Change same = [](UpdateJob&) {};
  // clang-format off
  const std::pair<std::string, Change> cases[] = {
      {"\r\n\r\n" + kBase + "\r\n", same},  // CR LF ends, blank lines
      {"format=1\r\nparent_pid=42\r\ninstall_dir=/i\r\nstaging_dir=/s\r\nbackup_dir=/b\r\n"
       "manifest=/m\r\nrestart=/r\r\nlog=/l\r\n", same},
      {kBase + "arg=x", [](UpdateJob& j) { j.args = {"x"}; }},  // last line without LF
      {kBase + "=x\nFormat=2\ninstall_dir =/z\nLog=/z\n", same},  // unknown keys are ignored
      {kBase + "install_dir=D:\\a=b", [](UpdateJob& j) { j.install_dir = "D:\\a=b"; }},
      {kBase + "restart=/r\r\r\n", [](UpdateJob& j) { j.restart = "/r\r"; }},
      {kBase + "parent_pid=007\n", [](UpdateJob& j) { j.parent_pid = 7; }},
      {kBase + "parent_pid=4294967295\n", [](UpdateJob& j) { j.parent_pid = 4294967295UL; }},
      {kBase + "log=\n", [](UpdateJob& j) { j.log.clear(); }},
      {kBase + "manifest=/m2\nformat=1\n", [](UpdateJob& j) { j.manifest = "/m2"; }},
      {"arg=1\n" + kBase + "arg=\narg=a=b\n", [](UpdateJob& j) { j.args = {"1", "", "a=b"}; }},
      {"remove=x\n" + kBase + "remove=y/z\n", [](UpdateJob& j) { j.remove = {"x", "y/z"}; }},
      {"log=/l\nrestart=/r\nmanifest=/m\nbackup_dir=/b\nstaging_dir=/s\ninstall_dir=/i\n"
       "parent_pid=42\nformat=1", same}};
  // clang-format on
  for (const auto& [text, change] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string error = "stale";
    const auto job = ReadText(text, error);
    ASSERT_TRUE(job.has_value()) << error;
    EXPECT_EQ(error, "");
    UpdateJob expected = kBaseJob;
    change(expected);
    EXPECT_EQ(Members(*job), Members(expected));
  }
}

// The base text without the line of one key.
std::string BaseWithout(const std::string& key) {
  // Cuts from the key's line start through its LF, e.g. "format" sits at 0, so the result begins
  // at "parent_pid=42".
  const auto start = kBase.find(key + "=");
  return kBase.substr(0, start) + kBase.substr(kBase.find('\n', start) + 1);
}

TEST(UpdateJobReader, TheFirstLineItCannotAcceptDecides) {
  // Lines are judged in order, so the first bad one decides: "format=2" before "parent_pid=0"
  // gives the format sentence, the reverse gives the pid one. A missing key gives "incomplete"
  // only after every line has been accepted.
  const std::string damaged = "The update job is damaged.";
  const std::string format = "The update job format is not supported.";
  const std::string pid = "The update job has an invalid process id.";
  const std::string incomplete = "The update job is incomplete.";
  // clang-format off
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", incomplete}, {"\n\r\n\n", incomplete}, {BaseWithout("format"), incomplete},
      {BaseWithout("parent_pid"), incomplete},
      {"\xEF\xBB\xBF" + kBase, incomplete},  // a byte-order mark hides the key
      {BaseWithout("install_dir") + "install_dir = /x\n", incomplete},
      {kBase + "no equals sign", damaged}, {kBase + "\r\r\n", damaged},
      {kBase + "manifest=\xC3\n", damaged},  // a path value that is not UTF-8
      {kBase + std::string("log=/l\0/u.log\n", 14), damaged},  // a NUL would cut the path
      {kBase + std::string("arg=a\0b\n", 8), damaged},
      {kBase + "format=2\n", format}, {kBase + "format=01\n", format},
      {kBase + "format=\n", format}, {kBase + "format=1 \n", format},
      {"format=2\nparent_pid=0\nbroken\n", format}, {"parent_pid=0\nformat=2\n", pid},
      {"broken\nformat=2\n", damaged}};
  // Zero, signs, spaces, hex, 4294967296 (one past the largest accepted value) and a value too
  // large for 64 bits are all refused.
  for (const char* value :
       {"0", "000", "", "+7", "-1", "7 ", " 7", "0x7", "4294967296", "99999999999999999999999"}) {
    cases.emplace_back(kBase + "parent_pid=" + value + "\n", pid);
  }
  // clang-format on
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string error;
    EXPECT_FALSE(ReadText(text, error).has_value());
    EXPECT_EQ(error, expected);
  }
  test::TempDir dir;
  // A missing file and a folder both count as unreadable.
  for (const path& unreadable : {dir / "none.txt", dir.path()}) {
    std::string error;
    EXPECT_FALSE(ReadUpdateJob(unreadable, error).has_value());
    EXPECT_EQ(error, "Cannot read the update job.");
  }
}

// A restarted launcher reads the outcome of the run that started it, and that run writes it last.
TEST(UpdateOutcome, IsTheExitCodeOfTheLastRunOnceItHasOne) {
  // The exit code is taken from the last "exit code:" line, and only when no later run's lines
  // follow it; a CR LF ending is accepted and an empty log gives none.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"kov-updater starting\njob: j\nexit code: 2\n", 2},
      {"install root: /i\nexit code: 6\ninstall root: /i\nrestart complete\n", std::nullopt},
      {"kov-updater starting\nexit code: 2\ninstall root: /i\nexit code: 0\r\n", 0},
      {"", std::nullopt}};
  for (const auto& [log, exit_code] : cases) {
    test::TempDir dir;
    test::WriteFile(dir / "updater.log", log);
    EXPECT_EQ(AwaitUpdateExitCode(dir / "updater.log", std::chrono::milliseconds(0)), exit_code)
        << log;
  }
}

}  // namespace
}  // namespace kov::update
