#pragma once
// Patience rule for ending training, shared by the native trainer and the PyTorch path so both
// stop after exactly the same epoch.
#include <cstdint>
#include <limits>

#include "zeptrel/core/constants.hpp"

namespace zeptrel::core {

enum class EpochOutcome { improved, stagnant, stop };

class EarlyStopping {
 public:
  // Any patience is accepted: a negative one stops at the first stagnant epoch, exactly as
  // `stagnant >= patience` does in a hand-written loop.
  explicit EarlyStopping(std::int64_t patience) : patience_(patience) {}

  EpochOutcome observe(double mean_loss) {
    // Phrased as "strictly below" so that a NaN loss compares false and is never progress.
    if (mean_loss + kMinImprovement < best_loss_) {
      best_loss_ = mean_loss;
      stagnant_ = 0;
      return EpochOutcome::improved;
    }
    ++stagnant_;
    return stagnant_ >= patience_ ? EpochOutcome::stop : EpochOutcome::stagnant;
  }

  double best_loss() const { return best_loss_; }
  std::int64_t stagnant() const { return stagnant_; }
  std::int64_t patience() const { return patience_; }

 private:
  std::int64_t patience_;
  double best_loss_ = std::numeric_limits<double>::infinity();
  std::int64_t stagnant_ = 0;
};

}  // namespace zeptrel::core
