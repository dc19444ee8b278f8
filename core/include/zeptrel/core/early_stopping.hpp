#pragma once
// Early stopping on the mean epoch loss, shared by every training path.
#include <cstdint>
#include <limits>

namespace zeptrel::core {

enum class EpochOutcome { improved, stagnant, stop };

class EarlyStopping {
 public:
  // An epoch improves only when it beats the best loss by more than this absolute margin.
  static constexpr double kMargin = 1e-5;

  explicit EarlyStopping(std::int64_t patience) : patience_(patience) {}

  EpochOutcome observe(double mean_loss) {
    if (mean_loss + kMargin < best_loss_) {  // false for NaN
      best_loss_ = mean_loss;
      stagnant_ = 0;
      return EpochOutcome::improved;
    }
    ++stagnant_;
    return stagnant_ >= patience_ ? EpochOutcome::stop : EpochOutcome::stagnant;
  }

  double best_loss() const { return best_loss_; }
  std::int64_t stagnant() const { return stagnant_; }

 private:
  std::int64_t patience_;
  double best_loss_ = std::numeric_limits<double>::infinity();
  std::int64_t stagnant_ = 0;
};

}  // namespace zeptrel::core
