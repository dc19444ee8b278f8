// Times the training step and scoring on the default shapes, for each instruction set the CPU
// supports, or the training step on several threads against one, or batch scoring (kUsage below).
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zeptrel/core/block_layout.hpp"
#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/parallel.hpp"
#include "zeptrel/core/predictor.hpp"
#include "zeptrel/core/scoring.hpp"

using namespace zeptrel::core;
using Clock = std::chrono::steady_clock;

namespace {

// Differences of the steady clock cannot go negative when the system time is adjusted, so a timed
// span is always usable.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Replaces the all-zero parameters a new BlockPredictor starts with. Weights are drawn uniformly
// within 1/sqrt(cols), so a tensor with 64 columns gets values in ±0.125. A vector has cols == 0
// and takes the fixed ±0.1, which also keeps the division away from zero.
void randomise(BlockPredictor& model, std::mt19937& gen) {
  for (std::size_t i = 0; i < model.tensor_count(); ++i) {
    const TensorShape s = model.tensor_shapes()[i];
    const float bound = s.cols == 0 ? 0.1f : 1.0f / std::sqrt(static_cast<float>(s.cols));
    std::uniform_real_distribution<float> u(-bound, bound);
    std::vector<float> v(static_cast<std::size_t>(s.numel()));
    for (float& e : v) e = u(gen);
    model.set_tensor(i, v.data());
  }
}

struct TrainingData {
  PredictorShape shape;
  std::int64_t n;
  std::vector<float> x, z;
  std::vector<std::int64_t> perm;
};

// Synthetic data for a 16-input network with two 64-wide trunk layers and a context of 32. The
// targets are standard normal draws, which meets the Trainer's demand that z is already
// standardised.
TrainingData training_data(std::int64_t z_dim, std::mt19937& gen) {
  TrainingData d{{16, {64, 64}, 32, default_block_sizes(z_dim)}, 8192, {}, {}, {}};
  std::normal_distribution<float> normal;
  d.x.resize(static_cast<std::size_t>(d.n * d.shape.input_dim));
  d.z.resize(static_cast<std::size_t>(d.n * z_dim));
  for (float& v : d.x) v = normal(gen);
  for (float& v : d.z) v = normal(gen);
  // Starting from 0..n-1 puts each row in the epoch exactly once and keeps every entry inside the
  // range run_batches checks. The shuffle then makes a batch gather rows scattered over the
  // arrays.
  d.perm.resize(static_cast<std::size_t>(d.n));
  std::iota(d.perm.begin(), d.perm.end(), 0);
  std::shuffle(d.perm.begin(), d.perm.end(), gen);
  return d;
}

// Best of five epochs, per step, after one epoch of warm-up.
double seconds_per_step(const TrainingData& d, BlockPredictor& model, const TrainConfig& config) {
  // The trainer reads x and z in place and updates the model in place, so d and model must outlive
  // it, and the caller's model comes back trained.
  Trainer trainer(model, config, d.x.data(), d.z.data(), d.n);
  const std::int64_t per_epoch = trainer.batches_per_epoch();
  trainer.run_batches(d.perm.data(), 0, per_epoch);
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = Clock::now();
    trainer.run_batches(d.perm.data(), 0, per_epoch);
    // An epoch of 8192 rows in batches of 64 is 128 steps, so its time is divided by 128. Taking
    // the minimum drops epochs slowed by other work on the machine.
    best = std::min(best, seconds_since(t0) / static_cast<double>(per_epoch));
  }
  return best;
}

// The same training steps on 1, 2 and 4 threads (the results are identical; only the time
// differs), on the best instruction set.
int compare_threads(const std::vector<std::int64_t>& widths) {
  std::printf("cores in this process's affinity mask: %lld, kernels: %s\n",
              static_cast<long long>(available_cores()), kernel_isa_name(kernel_isa()));
  // The fixed seed repeats the same draws on each run, but the generator carries on from width to
  // width, so a width's data depends on the widths listed before it.
  std::mt19937 gen(7);
  for (std::int64_t z_dim : widths) {
    const TrainingData d = training_data(z_dim, gen);
    BlockPredictor initial(d.shape);
    randomise(initial, gen);
    double one = 0.0;
    // The count 1 must stay first: its step time is the baseline that each later ratio divides.
    for (std::int64_t threads : {1, 2, 4, 8}) {
      // A fresh copy gives each thread count the same starting parameters, since the previous run
      // has trained its own.
      BlockPredictor model(initial);
      TrainConfig config;
      config.threads = threads;
      const double step = seconds_per_step(d, model, config);
      if (threads == 1) one = step;
      // The count printed is the one requested; the trainer may use fewer, as narrow heads do not
      // split. With 400 us on one thread and 200 us here, the speed-up reads 2.00x.
      std::printf("z=%-5lld threads=%lld  train step (batch 64): %8.2f us  speed-up %.2fx\n",
                  static_cast<long long>(z_dim), static_cast<long long>(threads), step * 1e6,
                  one / step);
    }
  }
  return 0;
}

// Best over `repeats` runs of the time per call of `reps` score_rows calls over n rows.
template <typename Real>
double seconds_per_score(const BlockPredictor& model, const float* x, const float* z,
                         const float* mean, const float* scale, std::int64_t n, const Real* inv_cov,
                         double* out, int reps, int repeats) {
  double best = 1e30;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = Clock::now();
    // The clock is read only around the whole group of calls, so its cost is spread over reps.
    // Each call overwrites the same out, which needs room for n values.
    for (int i = 0; i < reps; ++i) score_rows(model, x, z, mean, scale, n, inv_cov, out);
    best = std::min(best, seconds_since(t0) / reps);
  }
  return best;
}

// score_rows on one thread and the best instruction set, with the inverse covariance in float
// (as fit leaves it) and in double (as a restored monitor holds it): one sample's latency, then
// rows per second from 2 rows up to a batch of about a second's work, each the best of five.
int compare_scoring(const std::vector<std::int64_t>& widths) {
  std::printf("kernels: %s\n", kernel_isa_name(kernel_isa()));
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  for (std::int64_t z_dim : widths) {
    const PredictorShape shape{16, {64, 64}, 32, default_block_sizes(z_dim)};
    BlockPredictor model(shape);
    randomise(model, gen);
    // A dense, symmetric inverse covariance: every entry is read, none is special.
    std::vector<float> inv_cov(static_cast<std::size_t>(z_dim * z_dim));
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    for (std::int64_t a = 0; a < z_dim; ++a) {
      // Walking the lower triangle and writing each value to its mirror place makes the matrix
      // symmetric. The diagonal is 1 and takes no random draw.
      for (std::int64_t b = 0; b <= a; ++b) {
        const float v = a == b ? 1.0f : u(gen);
        inv_cov[static_cast<std::size_t>(a * z_dim + b)] = v;
        inv_cov[static_cast<std::size_t>(b * z_dim + a)] = v;
      }
    }
    // Widening float to double is exact, so both timings use the same values and differ only in
    // the matrix's type.
    const std::vector<double> inv_cov_double(inv_cov.begin(), inv_cov.end());
    // Rows shrink with the square of the width: 256 columns give 2^35 / 2^16 = 524288 rows and
    // 4096 give 2048, while 64 would give 2^23 and is capped at 2^20.
    const std::int64_t rows =
        std::clamp<std::int64_t>((std::int64_t{1} << 35) / (z_dim * z_dim), 256, 1 << 20);
    std::vector<float> mean(static_cast<std::size_t>(z_dim), 0.1f),
        scale(static_cast<std::size_t>(z_dim), 1.3f);
    std::vector<float> x(static_cast<std::size_t>(rows * shape.input_dim)),
        z(static_cast<std::size_t>(rows * z_dim));
    for (float& v : x) v = normal(gen);
    for (float& v : z) v = normal(gen);
    std::vector<double> out(static_cast<std::size_t>(rows));
    auto best_seconds = [&](std::int64_t n, const auto* matrix) {
      // About 50 ms of work per timed run.
      const double work = static_cast<double>(n) * static_cast<double>(z_dim * z_dim + 10000);
      const int reps = static_cast<int>(std::clamp(2e9 / work, 1.0, 20000.0));
      return seconds_per_score(model, x.data(), z.data(), mean.data(), scale.data(), n, matrix,
                               out.data(), reps, 5);
    };
    std::printf("z=%-5lld n=1: %9.2f us (float) %9.2f us (double)\n", static_cast<long long>(z_dim),
                best_seconds(1, inv_cov.data()) * 1e6,
                best_seconds(1, inv_cov_double.data()) * 1e6);
    for (std::int64_t n : {std::int64_t{2}, std::int64_t{8}, std::int64_t{15}, std::int64_t{16},
                           std::int64_t{100}, std::int64_t{1000}, rows}) {
      // Wide layouts can have fewer rows than the fixed sizes: 8192 columns leave 512, so 1000 is
      // skipped rather than read past the arrays.
      if (n > rows) continue;
      std::printf("        n=%-7lld %10.0f rows/s (float) %10.0f rows/s (double)\n",
                  static_cast<long long>(n),
                  static_cast<double>(n) / best_seconds(n, inv_cov.data()),
                  static_cast<double>(n) / best_seconds(n, inv_cov_double.data()));
    }
  }
  return 0;
}

// A width as given on the command line: a whole number from 1 to 2^20, or nothing.
std::optional<std::int64_t> parse_width(const char* text) {
  char* end = nullptr;
  // strtoll signals overflow through errno and does not clear an old value, so it is reset first.
  // The test below also rejects text with no digits and trailing characters, as in "64x".
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > (1LL << 20))
    return std::nullopt;
  return value;
}

// The defaults shown here are repeated by hand in main, so change both together.
constexpr const char* kUsage =
    "usage: zeptrel_core_bench [z_dim=64]\n"
    "       zeptrel_core_bench threads [z_dim ...=1024 4096]\n"
    "       zeptrel_core_bench score [z_dim ...=64 256 1024 4096]\n";

}  // namespace

int main(int argc, char** argv) {
  const bool threads = argc > 1 && std::string(argv[1]) == "threads";
  const bool score = argc > 1 && std::string(argv[1]) == "score";
  std::vector<std::int64_t> given;
  for (int i = threads || score ? 2 : 1; i < argc; ++i) {
    const std::optional<std::int64_t> width = parse_width(argv[i]);
    // Without a mode name only one width is accepted, so a second argument prints the usage and
    // exits with 2 before anything is timed.
    if (!width || (!threads && !score && i > 1)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    given.push_back(*width);
  }
  // The widths after a mode's name, or its defaults.
  auto widths = [&](std::vector<std::int64_t> defaults) {
    return given.empty() ? defaults : given;
  };
  if (threads) return compare_threads(widths({1024, 4096}));
  if (score) return compare_scoring(widths({64, 256, 1024, 4096}));
  const std::int64_t z_dim = given.empty() ? 64 : given[0];
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  // Made once, so every instruction set trains on the same rows in the same order.
  const TrainingData d = training_data(z_dim, gen);
  const PredictorShape& shape = d.shape;

  for (KernelIsa isa : {KernelIsa::baseline, KernelIsa::avx2_fma, KernelIsa::avx512}) {
    // set_kernel_isa throws for a set the CPU lacks, so unsupported ones are passed over first.
    if (!kernel_isa_supported(isa)) continue;
    // Switching is allowed here because each trainer, with its worker threads, ended inside
    // seconds_per_step.
    set_kernel_isa(isa);
    for (double dropout : {0.0, 0.1}) {
      BlockPredictor model(shape);
      randomise(model, gen);
      TrainConfig config;
      config.dropout = dropout;
      const double best = seconds_per_step(d, model, config);
      std::printf("%-9s z=%lld dropout=%.1f  train step (batch 64): %.2f us\n",
                  kernel_isa_name(isa), static_cast<long long>(z_dim), dropout, best * 1e6);
    }

    BlockPredictor model(shape);
    randomise(model, gen);
    std::vector<double> inv_cov(static_cast<std::size_t>(z_dim * z_dim));
    // The vector starts at zero, so setting the diagonal gives the identity matrix.
    for (std::int64_t a = 0; a < z_dim; ++a) inv_cov[static_cast<std::size_t>(a * z_dim + a)] = 1.0;
    std::vector<float> mean(static_cast<std::size_t>(z_dim), 0.1f),
        scale(static_cast<std::size_t>(z_dim), 1.3f);
    const std::int64_t big = 50000;
    std::vector<float> xb(static_cast<std::size_t>(big * shape.input_dim)),
        zb(static_cast<std::size_t>(big * z_dim));
    for (float& v : xb) v = normal(gen);
    for (float& v : zb) v = normal(gen);
    std::vector<double> out(static_cast<std::size_t>(big));
    for (std::int64_t rows : {std::int64_t{1}, big}) {
      // One row is too quick to time alone, so it is called 20000 times per run against 5 for the
      // large batch. The figure is per call, so divide the large one by 50000 for the time per
      // row.
      const double best =
          seconds_per_score(model, xb.data(), zb.data(), mean.data(), scale.data(), rows,
                            inv_cov.data(), out.data(), rows == 1 ? 20000 : 5, 3);
      std::printf("%-9s z=%lld  score_rows n=%lld: %.2f us\n", kernel_isa_name(isa),
                  static_cast<long long>(z_dim), static_cast<long long>(rows), best * 1e6);
    }
  }
  return 0;
}
