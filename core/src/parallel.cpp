// Thread counts, the worker pool behind the trainer's parallel steps, and the row splitter.
#include "zeptrel/core/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "worker_pool.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace zeptrel::core {

namespace detail {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long an idle worker keeps polling before it sleeps: longer than the gaps inside and
// between training steps, short enough that a worker left idle soon stops taking a core.
constexpr std::chrono::microseconds kSpinBeforeSleep{500};

}  // namespace

Range split_range(std::int64_t total, std::int64_t parts, std::int64_t part, std::int64_t grain) {
  const std::int64_t units = total / grain + (total % grain != 0);
  const std::int64_t whole = units / parts, rest = units % parts;
  auto boundary = [&](std::int64_t p) {
    const std::int64_t unit = whole * p + std::min(p, rest);
    return unit == units ? total : unit * grain;
  };
  return {boundary(part), boundary(part + 1)};
}

std::int64_t take_tile(TileRun& run, bool front) {
  std::uint64_t span = run.span.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = span & 0xffffffffU, end = span >> 32;
    if (next >= end) return -1;
    const std::uint64_t rest = front ? span + 1 : span - (std::uint64_t{1} << 32);
    if (run.span.compare_exchange_weak(span, rest, std::memory_order_acquire)) {
      return static_cast<std::int64_t>(front ? next : end - 1);
    }
  }
}

void wait_until_equal(const std::atomic<std::int64_t>& value, std::int64_t expected) {
  for (unsigned polls = 1; value.load(std::memory_order_acquire) != expected; ++polls) {
    if (polls % 1024 == 0) {
      std::this_thread::yield();  // the thread being waited for may have lost its core
    } else {
      cpu_relax();
    }
  }
}

WorkerPool::WorkerPool(std::int64_t threads) {
  if (threads < 1 || threads > kMaxThreads) {
    throw std::invalid_argument("WorkerPool: threads must lie in [1, " +
                                std::to_string(kMaxThreads) + "], got " + std::to_string(threads));
  }
  errors_.resize(static_cast<std::size_t>(threads));
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (std::int64_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    // Under the lock, so a worker between its last check and its sleep cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_seq_cst);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::uint64_t WorkerPool::wait_for_job(std::uint64_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned polls = 1;; ++polls) {
    const std::uint64_t now = generation_.load(std::memory_order_acquire);
    if (now != seen) return now;
    cpu_relax();
    if (polls % 256 == 0 && std::chrono::steady_clock::now() > deadline) break;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  wake_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return generation_.load(std::memory_order_acquire);
}

void WorkerPool::work(std::int64_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    seen = wait_for_job(seen);
    if (stopping_.load(std::memory_order_relaxed)) return;
    try {
      call_(context_, index);
    } catch (...) {
      errors_[static_cast<std::size_t>(index)] = std::current_exception();
    }
    pending_.fetch_sub(1, std::memory_order_release);
  }
}

void WorkerPool::dispatch(Call call, void* context) {
  for (std::exception_ptr& error : errors_) error = nullptr;
  call_ = call;
  context_ = context;
  pending_.store(static_cast<std::int64_t>(workers_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  // A worker that went to sleep either sees the new generation before it blocks or is counted
  // here; taking the lock orders this wake-up after its check.
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
  }
  try {
    call(context, 0);
  } catch (...) {
    errors_[0] = std::current_exception();
  }
  wait_until_equal(pending_, 0);
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace detail

std::int64_t available_cores() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? static_cast<std::int64_t>(reported) : 1;
}

std::int64_t resolve_threads(std::int64_t requested) {
  if (requested == 0) return std::min(available_cores(), kMaxThreads);
  if (requested < 0 || requested > kMaxThreads) {
    throw std::invalid_argument("threads must be 0 (all available cores) or lie in [1, " +
                                std::to_string(kMaxThreads) + "], got " +
                                std::to_string(requested));
  }
  return requested;
}

}  // namespace zeptrel::core
