#pragma once
// A fixed set of worker threads that run one job at a time with the calling thread, for work
// split into a few pieces many times a second (the training step), where starting threads or
// waking them through the OS each time would cost more than the pieces themselves; and what the
// threads of one job share out their work with.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zeptrel::core::detail {

struct Range {
  std::int64_t begin;
  std::int64_t end;
};

// Piece `part` of `parts` of [0, total), cut at multiples of `grain` and as even as that allows;
// the pieces are consecutive and in order. Some may be empty when total is small.
Range split_range(std::int64_t total, std::int64_t parts, std::int64_t part, std::int64_t grain);

// Waits, polling, until value holds expected (read with acquire); for hand-overs between the
// threads of one job that come within microseconds.
void wait_until_equal(const std::atomic<std::int64_t>& value, std::int64_t expected);

// A counter the threads share, on a cache line of its own.
struct alignas(64) Counter {
  std::atomic<std::int64_t> value{0};
};

// One thread's run of tiles: the next one to take in the low 32 bits, the end in the high 32
// bits, so the owner (from the front) and the others (from the back) each take a tile with one
// compare-exchange.
struct alignas(64) TileRun {
  std::atomic<std::uint64_t> span{0};
};

// A tile of `run`, from its front or its back, or -1 when none is left.
std::int64_t take_tile(TileRun& run, bool front);

class WorkerPool {
 public:
  // Starts threads - 1 workers (threads >= 1); if the OS refuses one, those already started are
  // stopped and the error is rethrown.
  explicit WorkerPool(std::int64_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  std::int64_t size() const { return static_cast<std::int64_t>(workers_.size()) + 1; }

  // Calls task(i) once for every i in [0, size()), i = 0 on the calling thread and i on worker i,
  // and returns when all calls have finished. If calls throw, the exception of the lowest i is
  // rethrown afterwards. Not reentrant: one job at a time, from one thread.
  template <class Task>
  void run(Task&& task) {
    using Plain = std::remove_reference_t<Task>;
    dispatch([](void* context, std::int64_t i) { (*static_cast<Plain*>(context))(i); },
             const_cast<void*>(static_cast<const void*>(&task)));
  }

 private:
  using Call = void (*)(void*, std::int64_t);
  void dispatch(Call call, void* context);
  void work(std::int64_t index);
  std::uint64_t wait_for_job(std::uint64_t seen);
  void stop();

  std::vector<std::thread> workers_;
  std::vector<std::exception_ptr> errors_;
  // The job, written by the caller before it bumps generation_ and read by workers after they
  // see the bump.
  Call call_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int64_t> pending_{0};
  std::atomic<std::int64_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace zeptrel::core::detail
