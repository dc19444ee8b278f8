// Thread counts: the cores a process may use and how a requested count is resolved or refused.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/parallel.hpp"

using namespace zeptrel::core;
using zeptrel::testing::throws;

namespace {

void thread_counts_resolve_or_are_refused() {
  CHECK(available_cores() >= 1);
  CHECK(resolve_threads(0) == std::min(available_cores(), kMaxThreads));
  CHECK(resolve_threads(1) == 1 && resolve_threads(3) == 3 &&
        resolve_threads(kMaxThreads) == kMaxThreads);
  CHECK(throws<std::invalid_argument>([] { resolve_threads(-1); }));
  CHECK(throws<std::invalid_argument>([] { resolve_threads(kMaxThreads + 1); }));
}

}  // namespace

int main() {
  thread_counts_resolve_or_are_refused();
  return zeptrel::testing::report("parallel");
}
