#pragma once
// The epoch loop with early stopping that both engines run; the caller supplies what one epoch
// does and how the best weights are kept, so the loop and its stopping rule exist once.
#include <algorithm>
#include <cstdint>

#include "zeptrel/core/early_stopping.hpp"

namespace zeptrel::core {

// Runs up to `epochs` epochs (`run_epoch()` returns the epoch's mean batch loss) and calls
// `keep_best()` after every epoch that improved. A negative patience stops at the first epoch
// without progress, exactly as 0 does. Returns whether any epoch improved.
template <typename RunEpoch, typename KeepBest>
bool train_with_early_stopping(std::int64_t epochs, std::int64_t patience, RunEpoch&& run_epoch,
                               KeepBest&& keep_best) {
  EarlyStopping stopping(std::max<std::int64_t>(0, patience));
  bool improved = false;
  for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
    const EpochOutcome outcome = stopping.observe(run_epoch());
    if (outcome == EpochOutcome::improved) {
      keep_best();
      improved = true;
    } else if (outcome == EpochOutcome::stop) {
      break;
    }
  }
  return improved;
}

}  // namespace zeptrel::core
