/*
 * Implements the terminal progress figures. ProgressMeter stores the latest byte count and redraws
 * one carriage-return line once at least 500 ms have passed since the last drawing. Finish draws
 * once more and ends the line, but only if something was drawn before. FileGrowthWatch runs a
 * thread that owns a ProgressMeter and feeds it a file's stat size every 250 ms. Its destructor
 * sets the shared stop flag under the mutex and wakes the thread, which polls one last time; the
 * thread's meter then finishes the line when it goes out of scope, and the destructor joins the
 * thread.
 */
#include "common/progress.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kestran {
namespace {
// Update calls closer together than this only record the count.
constexpr std::chrono::milliseconds kRedrawEvery{500};
}  // namespace

// Divides by 1024 until the value is under 1024 or reaches TB. For example, 1536 becomes 1.5 after
// one division, giving "1.5 KB"; 5368709120 becomes 5.0 after three divisions, giving "5.0 GB".
std::string FormatBytes(uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

ProgressMeter::ProgressMeter(std::ostream& out, std::string label, uint64_t total_bytes, Clock clock)
    : out_(out), label_(std::move(label)), total_(total_bytes), clock_(std::move(clock)) {
  // Tests inject a fake clock here to control when redraws happen.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Because the timer starts at construction, an Update within the first 500 ms draws nothing.
  last_ = clock_();
}

ProgressMeter::~ProgressMeter() { Finish(); }

void ProgressMeter::Update(uint64_t done_bytes) {
  done_ = done_bytes;
  auto now = clock_();
  // done_ is already stored, so a later Finish still shows the newest count.
  if (now - last_ < kRedrawEvery) return;
  last_ = now;
  Draw();
}

void ProgressMeter::Draw() {
  std::string text = label_ + ": " + FormatBytes(done_);
  if (total_ > 0) {
    // Integer percent, clamped at 100; for example, 2 MiB of 4 MiB gives 50.
    text += fmt::format(" of {} ({}%)", FormatBytes(total_),
                        done_ >= total_ ? 100 : done_ * 100 / total_);
  }
  // Padding wipes the tail of a longer earlier figure.
  out_ << "\r" << fmt::format("{:<60}", text) << std::flush;
  drawn_ = true;
}

void ProgressMeter::Finish() {
  // Lets an explicit Finish and the destructor both call this while writing only one final line.
  if (finished_) return;
  finished_ = true;
  // Work that ended before the first redraw leaves no trace on the terminal.
  if (!drawn_) return;
  Draw();
  out_ << "\n" << std::flush;
}

struct FileGrowthWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

FileGrowthWatch::FileGrowthWatch(std::ostream& out, std::string label, std::string path)
    : state_(std::make_unique<State>()) {
  State* st = state_.get();
  // The thread holds a raw State pointer and a reference to out. The destructor joins before
  // state_ is freed, but out must outlive the watch.
  st->thread = std::thread([st, &out, label = std::move(label), path = std::move(path)] {
    ProgressMeter meter(out, label);
    auto poll = [&] {
      struct stat info;
      // When stat fails, for example because the file does not exist yet, nothing is recorded.
      if (stat(path.c_str(), &info) == 0) meter.Update(static_cast<uint64_t>(info.st_size));
    };
    std::unique_lock<std::mutex> lock(st->mu);
    while (!st->cv.wait_for(lock, std::chrono::milliseconds(250), [st] { return st->stop; })) poll();
    poll();
  });
}

FileGrowthWatch::~FileGrowthWatch() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Setting the flag under the mutex means the thread cannot miss the wake-up between checking
    // the predicate and starting to wait.
    state_->stop = true;
  }
  state_->cv.notify_one();
  state_->thread.join();
}

}  // namespace kestran
