/*
 * Checks ProgressMeter's redraw throttle, percentages and final line through an injected clock and
 * a string stream. It also checks FormatBytes' units, and FileGrowthWatch against a file that the
 * test grows itself.
 */
#include "common/progress.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestran {
namespace {

TEST(Progress, RedrawsAtMostTwiceASecondAndEndsTheLine) {
  // The fake time starts at the clock's epoch and moves only when the test adds to it.
  auto t = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  {
    ProgressMeter m(out, "Archiving /var/www", 4 * 1048576, [&] { return t; });
    m.Update(1048576);  // too soon: nothing drawn
    EXPECT_EQ(out.str(), "");
    t += std::chrono::milliseconds(600);
    // 600 ms have passed, which is more than 500, so this draws 2 MiB of 4 MiB as 50%.
    m.Update(2 * 1048576);
    t += std::chrono::milliseconds(100);
    // Only 100 ms after the last drawing, so nothing is drawn, but the count becomes 3 MiB.
    m.Add(1048576);  // too soon again
    t += std::chrono::milliseconds(500);
    // 600 ms after the last drawing, so this draws 4 MiB (100%). The destructor's Finish draws the
    // same figure again and adds the line feed.
    m.Add(1048576);
  }
  // Each drawing is "\r" followed by the text left-aligned in 60 columns.
  auto line = [](const std::string& s) { return "\r" + s + std::string(60 - s.size(), ' '); };
  EXPECT_EQ(out.str(), line("Archiving /var/www: 2.0 MB of 4.0 MB (50%)") +
                           line("Archiving /var/www: 4.0 MB of 4.0 MB (100%)") +
                           line("Archiving /var/www: 4.0 MB of 4.0 MB (100%)") + "\n");
}

TEST(Progress, QuickWorkLeavesNothingAndUnknownTotalsShowBytesOnly) {
  auto t = std::chrono::steady_clock::time_point{};
  std::ostringstream quick;
  { ProgressMeter m(quick, "x", 10, [&] { return t; }); m.Update(10); }
  EXPECT_EQ(quick.str(), "");

  std::ostringstream out;
  ProgressMeter m(out, "Sending", 0, [&] { return t; });
  t += std::chrono::seconds(1);
  // A total of 0 leaves out the "of" part. "Sending: 1.5 KB" is 15 characters, so 45 spaces of
  // padding follow.
  m.Update(1536);
  m.Finish();
  // The repeated Finish is a no-op, so only one line feed appears.
  m.Finish();
  EXPECT_EQ(out.str(), "\rSending: 1.5 KB" + std::string(60 - 15, ' ') + "\rSending: 1.5 KB" +
                           std::string(60 - 15, ' ') + "\n");
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(5368709120ULL), "5.0 GB");
}

// A file growing for over a second while watched shows up as moving figures ending in a line
// feed; a watch that sees no drawing time leaves nothing.
TEST(Progress, WatchesAFileThatAnotherWriterGrows) {
  const std::string path = ::testing::TempDir() + "/kestran-progress-watch";
  std::ostringstream out;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    FileGrowthWatch watch(out, "Archiving /home", path);
    // Twelve writes of 100 KiB, 100 ms apart, take over a second. The last size, 1228800 bytes,
    // shows as 1.2 MB.
    for (int i = 0; i < 12; ++i) {
      f << std::string(100 * 1024, 'x') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::string text = out.str();
  // rfind from position 0 returning 0 means the text starts with the prefix.
  EXPECT_EQ(text.rfind("\rArchiving /home: ", 0), 0u) << text;
  EXPECT_NE(text.find("Archiving /home: 1.2 MB"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  std::ostringstream quiet;
  { FileGrowthWatch watch(quiet, "x", path); }
  EXPECT_EQ(quiet.str(), "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kestran
