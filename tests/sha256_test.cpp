/*
 * Checks SHA-256 hashing. Each Sha256Engine must give published digests, and must agree with the
 * portable engine for many message lengths and for every way of cutting a message into pieces. On
 * x86-64 Linux, whether the processor-specific engines are offered is checked against
 * /proc/cpuinfo. Sha256FileHex must hash files of sizes near 1048576 bytes and report paths it
 * cannot read. The text helpers must accept only 64 hex digits and must lower only hex letters.
 */
#include "update/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "update/internal/sha256_engine.h"
#include "update/update_job.h"

namespace kov::update {
namespace {

// Deterministic pseudo-random bytes: the same size and seed always give the same text, so a
// failing length can be reproduced; only the low 8 bits of each mt19937 output are kept.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Each instance runs the same checks with one engine, so a failure names the engine.
class Sha256EngineTest : public testing::TestWithParam<Sha256Engine> {};

// Published digests at every padding boundary, then agreement with the portable engine for
// every length up to a few blocks and for every way of cutting a message into pieces.
TEST_P(Sha256EngineTest, KnownDigestsPiecesAndAgreementWithThePortableEngine) {
  const Sha256Engine engine = GetParam();
  // An engine whose instructions this processor lacks reports its instance as skipped, not failed.
  if (!Sha256EngineAvailable(engine)) GTEST_SKIP() << "this processor lacks the instructions";
  // SHA-256 padding adds one 0x80 byte and an 8-byte length, so 55 bytes is the longest message
  // that fits one 64-byte block (55+1+8=64), 56 needs a second block, and 119 is the longest that
  // fits two.
  const std::pair<std::string, const char*> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : known) {
    EXPECT_EQ(Sha256Hex(message, engine), digest) << message.size() << " bytes";
  }
  const std::string message = RandomBytes(1000, 7);
  // The reference is the portable engine fed in one call, so every cutting below is compared with
  // a result that does not depend on the engine under test.
  Sha256 at_once(Sha256Engine::kPortable);
  at_once.Update(message.data(), message.size());
  const auto whole = at_once.Final();
  // Piece sizes 1 to 130 meet the 64-byte block boundary at every offset; the last piece is
  // whatever remains, e.g. piece 130 feeds 7 full pieces (910 bytes) and then 90.
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    Sha256 hash(engine);
    for (std::size_t at = 0; at < message.size(); at += piece) {
      hash.Update(message.data() + at, std::min(piece, message.size() - at));
    }
    EXPECT_EQ(hash.Final(), whole) << "pieces of " << piece;
  }
  // Every length from 0 to 200, then steps of 37: 237 and 274; 311 passes 300 and ends the loop.
  // Each length seeds its own bytes.
  for (std::size_t length = 0; length <= 300; length += (length < 200 ? 1 : 37)) {
    const std::string random = RandomBytes(length, static_cast<unsigned>(length));
    EXPECT_EQ(Sha256Hex(random, engine), Sha256Hex(random, Sha256Engine::kPortable)) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256Engine::kPortable, Sha256Engine::kPortableVector,
                                         Sha256Engine::kPortableBmi2, Sha256Engine::kShaNi));

#if defined(__linux__) && defined(__x86_64__)
// The engines that need instructions of their own are offered exactly where the processor's
// own account lists them.
TEST(Sha256Engines, AreAvailableWhereTheProcessorListsTheirInstructions) {
  // Stops at the first line starting with "flags"; if there is none, getline's last failed read
  // leaves flags empty, and both engines must then be reported unavailable.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string flags;
  while (std::getline(cpuinfo, flags) && !flags.starts_with("flags")) {
  }
  // The trailing space lets the last flag on the line match " name ", and spaces on both sides
  // keep a name from matching inside a longer flag.
  flags += ' ';
  using ::testing::HasSubstr;
  EXPECT_EQ(Sha256EngineAvailable(Sha256Engine::kShaNi),
            testing::Value(flags, HasSubstr(" sha_ni ")));
  EXPECT_EQ(Sha256EngineAvailable(Sha256Engine::kPortableBmi2),
            testing::Value(flags, HasSubstr(" bmi2 ")));
}
#endif

TEST(Sha256FileHex, HashesWholeFilesAcrossReadChunksAndExplainsUnreadableOnes) {
  const test::TempDir dir;
  // The empty file, then one byte short of 1048576, exactly 1048576, and twice that plus 77 bytes.
  for (std::size_t size : {0u, 1048575u, 1048576u, 2u * 1048576u + 77u}) {
    const auto file = dir / ("f" + std::to_string(size));
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size) + 2);
    test::WriteFile(file, bytes);
    // Preset, so a successful hash is shown to leave error untouched.
    std::string error = "earlier";
    EXPECT_EQ(Sha256FileHex(file, error), Sha256Hex(bytes)) << size << " bytes";
    EXPECT_EQ(error, "earlier") << size << " bytes";
  }
  std::filesystem::create_directory(dir / "folder");
  // A missing file and a folder both give an empty digest and the same sentence with the path in
  // UTF-8.
  for (const auto& path : {dir / "missing.bin", dir / "folder"}) {
    std::string error;
    EXPECT_EQ(Sha256FileHex(path, error), "") << Utf8Path(path);
    EXPECT_EQ(error, "Cannot read " + Utf8Path(path) + ".");
  }
}

TEST(Sha256Text, OnlySixtyFourHexDigitsAreValidAndOnlyHexLettersAreLowered) {
  const std::string abc = Sha256Hex("abc");
  const std::string mixed = "Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015aD";
  // Only abc and the mixed-case form are valid: a non-hex letter at either end, a leading space,
  // 63 digits or 65 digits are refused, so upper-case hex digits are accepted.
  for (const std::string& text : {abc, mixed, "g" + abc.substr(1), abc.substr(0, 63) + "G",
                                  " " + abc.substr(1), abc.substr(0, 63), abc + "0"}) {
    EXPECT_EQ(IsValidSha256(text), text == abc || text == mixed) << '"' << text << '"';
  }
  EXPECT_EQ(NormalizeSha256(mixed), abc);
  // Only A to F are lowered; other letters, spaces and signs pass unchanged, and the text is not
  // checked for validity.
  EXPECT_EQ(NormalizeSha256("ABCDEFGHXYZ -9"), "abcdefGHXYZ -9");
}

}  // namespace
}  // namespace kov::update
