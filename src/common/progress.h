// Moving figures for long work (archiving, transfers) on the operator's terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace kestran {

// Shows "\r<label>: 12 MB of 40 MB (30%)" (or "\r<label>: 12 MB" without a known total) on the
// operator's output, redrawn at most twice a second, and a final line with a line feed from
// Finish(). It writes only to that stream, never to the logs. Call Update from the loop that does
// the work (for example a libarchive copy loop, or a poll on a growing file).
class ProgressMeter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressMeter(std::ostream& out, std::string label, uint64_t total_bytes = 0,
                Clock clock = nullptr);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Sets the bytes done so far; redraws when half a second passed since the last drawing.
  void Update(uint64_t done_bytes);
  void Add(uint64_t bytes) { Update(done_ + bytes); }
  // Draws the final figure and ends the line (once; the destructor calls it too).
  void Finish();

 private:
  void Draw();
  std::ostream& out_;
  std::string label_;
  uint64_t total_;
  Clock clock_;
  uint64_t done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Shows the growing size of a file that another process writes (an archive being made by tar)
// through a ProgressMeter, polled from a thread of its own, until destroyed. Nothing else may
// write to the stream meanwhile.
class FileGrowthWatch {
 public:
  FileGrowthWatch(std::ostream& out, std::string label, std::string path);
  ~FileGrowthWatch();
  FileGrowthWatch(const FileGrowthWatch&) = delete;
  FileGrowthWatch& operator=(const FileGrowthWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "0 B", "512 B", "12.3 MB", "1.5 GB" (binary units, one decimal above a kilobyte).
std::string FormatBytes(uint64_t bytes);

}  // namespace kestran
