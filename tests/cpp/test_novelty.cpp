#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/novelty.hpp"

using namespace zeptrel::core;
using zeptrel::testing::random_floats;

namespace {

std::vector<double> random_doubles(std::size_t n, std::uint32_t seed) {
  const auto f = random_floats(n, seed);
  return std::vector<double>(f.begin(), f.end());
}

bool same_bits(const std::vector<double>& a, const double* b, std::size_t count) {
  return std::memcmp(a.data(), b, count * sizeof(double)) == 0;
}

struct View {
  std::int64_t columns, kept;
  std::vector<double> mean;
  std::vector<float> axes;
  std::vector<double> variances;
  double floor = 0.25;
  std::vector<float> packed;

  View(std::int64_t columns_, std::int64_t kept_) : columns(columns_), kept(kept_) {
    mean = random_doubles(static_cast<std::size_t>(columns), 2);
    axes = random_floats(static_cast<std::size_t>(columns * kept), 3);
    variances = random_doubles(static_cast<std::size_t>(kept), 4);
    for (double& v : variances) v = v * v + 0.5;
    packed.resize(static_cast<std::size_t>(novelty_packed_floats(columns, kept)));
    pack_novelty_axes(axes.data(), columns, kept, packed.data());
  }

  std::vector<double> scores(const double* rows, std::int64_t count,
                             std::int64_t threads = 1) const {
    std::vector<double> out(static_cast<std::size_t>(count));
    novelty_scores(rows, count, columns, mean.data(), packed.data(), kept, variances.data(), floor,
                   out.data(), threads);
    return out;
  }

  // The formula written out one row at a time, in double, with no tiling and no packing.
  double plain_score(const double* row) const {
    std::vector<double> y(static_cast<std::size_t>(kept), 0.0);
    for (std::int64_t k = 0; k < kept; ++k)
      for (std::int64_t j = 0; j < columns; ++j)
        y[k] += (row[j] - mean[j]) * static_cast<double>(axes[j * kept + k]);
    double score = 0.0;
    for (std::int64_t k = 0; k < kept; ++k) score += y[k] * y[k] / variances[k];
    if (kept == columns) return score;
    double outside_sq = 0.0;
    for (std::int64_t j = 0; j < columns; ++j) {
      double projected = 0.0;
      for (std::int64_t k = 0; k < kept; ++k)
        projected += static_cast<double>(axes[j * kept + k]) * y[k];
      const double outside = row[j] - mean[j] - projected;
      outside_sq += outside * outside;
    }
    return score + outside_sq / floor;
  }
};

// Against the plain loop, and the same bits for every row alone, in every leading batch of
// 1..count rows (every tile edge of every instruction set), from a shifted start, and on several
// threads.
void check_shape(std::int64_t count, std::int64_t columns, std::int64_t kept) {
  const View view(columns, kept);
  const auto rows = random_doubles(static_cast<std::size_t>(count * columns), 1);
  const auto batch = view.scores(rows.data(), count);
  for (std::int64_t r = 0; r < count; ++r) {
    const double plain = view.plain_score(rows.data() + r * columns);
    CHECK(std::fabs(batch[r] - plain) <= 1e-12 * std::fabs(plain));
    CHECK(same_bits(view.scores(rows.data() + r * columns, 1), &batch[r], 1));
  }
  for (std::int64_t size = 1; size < count; ++size)
    CHECK(same_bits(view.scores(rows.data(), size), batch.data(), static_cast<std::size_t>(size)));
  if (count > 3)
    CHECK(same_bits(view.scores(rows.data() + 3 * columns, count - 3), batch.data() + 3,
                    static_cast<std::size_t>(count - 3)));
  for (std::int64_t threads : {2, 3, 16})
    CHECK(same_bits(view.scores(rows.data(), count, threads), batch.data(),
                    static_cast<std::size_t>(count)));
}

// AVX2 and AVX-512 give the same bits; the baseline (no fused multiply-add) agrees to rounding.
void check_instruction_sets(std::int64_t count, std::int64_t columns, std::int64_t kept) {
  const View view(columns, kept);
  const auto rows = random_doubles(static_cast<std::size_t>(count * columns), 5);
  const KernelIsa active = kernel_isa();
  std::vector<double> fused;
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    const auto scores = view.scores(rows.data(), count);
    for (std::int64_t r = 0; r < count; ++r) {
      const double plain = view.plain_score(rows.data() + r * columns);
      CHECK(std::fabs(scores[r] - plain) <= 1e-12 * std::fabs(plain));
    }
    if (isa == KernelIsa::baseline) continue;
    if (fused.empty()) fused = scores;
    CHECK(same_bits(fused, scores.data(), static_cast<std::size_t>(count)));
  }
  set_kernel_isa(active);
}

}  // namespace

int main() {
  check_shape(1, 5, 5);       // axes span every column: no residual term
  check_shape(19, 7, 3);      // narrower than one vector, residual term
  check_shape(70, 37, 21);    // widths no vector width divides, many tiles
  check_shape(70, 33, 33);    // axes span the columns, odd width
  check_shape(17, 64, 16);    // whole panels
  check_shape(9, 1024, 40);   // rows a multiple of 512 columns apart
  check_shape(12, 150, 140);  // several register tiles at a time for a few rows, and one left
  for (auto [columns, kept] : {std::pair{37, 21}, std::pair{50, 50}, std::pair{130, 17}})
    check_instruction_sets(23, columns, kept);
  const View view(4, 2);
  const std::vector<double> rows(8, 1.0);
  double out[2];
  CHECK(zeptrel::testing::throws<std::invalid_argument>([&] {
    novelty_scores(rows.data(), 2, 4, view.mean.data(), view.packed.data(), 2,
                   view.variances.data(), view.floor, out, 0);
  }));
  return zeptrel::testing::report("test_novelty");
}
