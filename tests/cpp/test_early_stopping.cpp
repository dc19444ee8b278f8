/*
 * Drives the stopping rule and the epoch loop through tables of losses with their expected
 * results. The first table feeds one EarlyStopping object per case and compares outcome, best loss
 * and stagnant count after each loss; the second gives train_with_early_stopping lambdas that
 * replay losses and record which epochs it keeps. A mismatch prints the case name and counts as a
 * failure, and the remaining cases still run.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "zeptrel/core/early_stopping.hpp"
#include "zeptrel/core/training.hpp"

using zeptrel::core::EarlyStopping;
using zeptrel::core::EpochOutcome;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr EpochOutcome I = EpochOutcome::improved;
constexpr EpochOutcome S = EpochOutcome::stagnant;
constexpr EpochOutcome X = EpochOutcome::stop;
}  // namespace

int main() {
  struct Step {
    double loss;
    EpochOutcome outcome;
    double best;
    std::int64_t stagnant;
  };
  struct Case {
    const char* name;
    std::int64_t patience;
    std::vector<Step> steps;
  };
  // In the first case 1.0 - 1e-5 still counts as stagnant and best stays 1.0, so small gains are
  // measured against the kept best, not the previous loss.
  const Case cases[] = {
      {"improvement must beat the margin",
       3,
       {{1.0, I, 1.0, 0},
        {1.0 - 0.5e-5, S, 1.0, 1},
        {1.0 - 1e-5, S, 1.0, 2},
        {1.0 - 2e-5, I, 1.0 - 2e-5, 0}}},
      {"stagnation resets on improvement",
       2,
       {{1.0, I, 1.0, 0}, {1.0, S, 1.0, 1}, {0.5, I, 0.5, 0}, {0.6, S, 0.5, 1}, {0.5, X, 0.5, 2}}},
      {"patience 0 stops at the first stagnant epoch", 0, {{2.0, I, 2.0, 0}, {3.0, X, 2.0, 1}}},
      {"patience 1", 1, {{2.0, I, 2.0, 0}, {1.0, I, 1.0, 0}, {1.0, X, 1.0, 1}}},
      {"negative patience acts like 0", -3, {{2.0, I, 2.0, 0}, {2.0, X, 2.0, 1}}},
      {"NaN never improves",
       2,
       {{kNaN, S, kInf, 1}, {1.0, I, 1.0, 0}, {kNaN, S, 1.0, 1}, {kNaN, X, 1.0, 2}}},
      {"NaN first with patience 1", 1, {{kNaN, X, kInf, 1}}},
      {"infinite loss is no improvement", 1, {{kInf, X, kInf, 1}}},
      {"a loss below the best by a lot", 5, {{1e9, I, 1e9, 0}, {-1e9, I, -1e9, 0}}},
  };
  for (const Case& c : cases) {
    EarlyStopping rule(c.patience);
    // The steps must run in order on the same rule, since each expectation includes what earlier
    // losses left behind.
    for (const Step& s : c.steps) {
      const EpochOutcome got = rule.observe(s.loss);
      // Exact comparison works because the expected best is either infinity or one of the losses
      // fed in, and never NaN, which would differ even from itself.
      if (got != s.outcome || rule.best_loss() != s.best || rule.stagnant() != s.stagnant) {
        std::fprintf(stderr, "case '%s': loss %g gave outcome %d best %g stagnant %lld\n", c.name,
                     s.loss, static_cast<int>(got), rule.best_loss(),
                     static_cast<long long>(rule.stagnant()));
        CHECK(false);
      }
    }
  }
  // The shared epoch loop: which epochs run, which are kept as best, and what it returns.
  struct LoopCase {
    const char* name;
    std::int64_t epochs, patience;
    std::vector<double> losses;  // one per epoch that may run
    std::int64_t ran;
    std::vector<std::int64_t> kept;
    bool improved;
  };
  const LoopCase loops[] = {
      {"runs every epoch while improving", 3, 1, {3, 2, 1}, 3, {0, 1, 2}, true},
      {"stops once patience is used up", 10, 2, {1, 1, 1, 0}, 3, {0}, true},
      {"no epochs", 0, 5, {}, 0, {}, false},
      {"NaN losses never improve", 5, 2, {kNaN, kNaN, 1}, 2, {}, false},
      {"negative patience stops at the first stagnant epoch", 5, -1, {1, 1, 0}, 2, {0}, true},
  };
  for (const LoopCase& c : loops) {
    std::int64_t ran = 0;
    std::vector<std::int64_t> kept;
    // The first lambda advances ran, so ran - 1 is the epoch just finished when the second is
    // called. With patience 2 and losses 1, 1, 1, 0, epoch 0 is kept, epochs 1 and 2 are stagnant
    // and the loop ends with ran = 3; the final 0 would show up in kept if it went on.
    const bool improved = zeptrel::core::train_with_early_stopping(
        c.epochs, c.patience, [&] { return c.losses[static_cast<std::size_t>(ran++)]; },
        [&] { kept.push_back(ran - 1); });
    if (ran != c.ran || kept != c.kept || improved != c.improved) {
      std::fprintf(stderr, "loop case '%s': ran %lld epochs, kept %zu, improved %d\n", c.name,
                   static_cast<long long>(ran), kept.size(), static_cast<int>(improved));
      CHECK(false);
    }
  }
  return zeptrel::testing::report("early_stopping");
}
