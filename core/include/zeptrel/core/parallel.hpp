#pragma once
// Thread counts and splitting rows across native threads. The engine never starts threads on
// its own: every parallel call takes its thread count from its caller, 1 meaning the calling
// thread alone.
#include <cstdint>
#include <functional>

namespace zeptrel::core {

// Requests above this many threads are refused rather than left to fail in the OS.
inline constexpr std::int64_t kMaxThreads = 1024;

// Cores this process may run on: its CPU affinity mask on Linux, otherwise what the standard
// library reports; at least 1.
std::int64_t available_cores();

// The thread count a caller asked for: 0 means available_cores(), n in [1, kMaxThreads] means n.
// Throws std::invalid_argument for anything else.
std::int64_t resolve_threads(std::int64_t requested);

// Calls chunk_fn(begin, end) on consecutive disjoint row ranges that together cover [0, rows),
// each on its own thread (the first on the calling thread), and returns when all have finished.
// Range boundaries are multiples of `grain`; at most `threads` ranges, fewer when there are not
// enough rows. With threads = 1, or rows <= grain, it is one call on the calling thread. If calls
// throw, the exception of the lowest range is rethrown after every range has finished.
// threads must lie in [1, kMaxThreads] (resolve 0 first), grain >= 1, rows >= 0; otherwise
// std::invalid_argument.
void parallel_for_rows(std::int64_t rows, std::int64_t threads,
                       const std::function<void(std::int64_t begin, std::int64_t end)>& chunk_fn,
                       std::int64_t grain = 1);

}  // namespace zeptrel::core
