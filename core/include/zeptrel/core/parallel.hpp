#pragma once
// Thread counts for native work. The engine never starts threads on its own: every parallel call
// takes its thread count from its caller, 1 meaning the calling thread alone.
#include <cstdint>

namespace zeptrel::core {

// Requests above this many threads are refused rather than left to fail in the OS.
inline constexpr std::int64_t kMaxThreads = 1024;

// Cores this process may run on: its CPU affinity mask on Linux, otherwise what the standard
// library reports; at least 1.
std::int64_t available_cores();

// The thread count a caller asked for: 0 means available_cores(), n in [1, kMaxThreads] means n.
// Throws std::invalid_argument for anything else.
std::int64_t resolve_threads(std::int64_t requested);

}  // namespace zeptrel::core
