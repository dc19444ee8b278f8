#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/scoring.hpp"

using namespace zeptrel::core;
using zeptrel::testing::throws;

namespace {

std::vector<double> random_matrix(std::int64_t z, std::uint32_t seed) {
  const auto f = zeptrel::testing::random_floats(static_cast<std::size_t>(z * z), seed);
  return std::vector<double>(f.begin(), f.end());  // deliberately not symmetric
}

// The definition, one product at a time.
std::vector<double> naive_scores(const std::vector<float>& r, std::int64_t n, std::int64_t z,
                                 const std::vector<double>& s) {
  std::vector<double> out(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t a = 0; a < z; ++a) {
      for (std::int64_t b = 0; b < z; ++b) {
        out[i] +=
            static_cast<double>(r[i * z + a]) * s[a * z + b] * static_cast<double>(r[i * z + b]);
      }
    }
  }
  return out;
}

void quadratic_matches_naive() {
  // 600: a wide layer, whose S a few rows already read through packed slices (a part of one
  // slice of rows, of one block of columns and of one panel at the end).
  const std::int64_t dims[] = {1, 3, 4, 8, 12, 13, 64, 67, 600};
  const std::int64_t counts[] = {1, 2, 3, 4, 5, 300};
  // Every instruction set with FMA sums a row's products in the same four lanes, whatever its
  // vector width, so their scores must agree to the bit; the first such set's are the yardstick.
  std::vector<double> fma_scores;
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    std::vector<double> scores;
    for (std::int64_t z : dims) {
      const auto s = random_matrix(z, 3);
      for (std::int64_t n : counts) {
        const auto r = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 9);
        const auto expected = naive_scores(r, n, z, s);
        std::vector<double> got(static_cast<std::size_t>(n), -1.0);
        quadratic_scores(r.data(), n, z, s.data(), got.data());
        for (std::int64_t i = 0; i < n; ++i) {
          // Relative to the size of the terms, since the form can cancel to near zero.
          double scale = 0.0;
          for (std::int64_t a = 0; a < z; ++a) scale += std::fabs(r[i * z + a]);
          scale = scale * scale * 4.0;
          if (std::fabs(got[i] - expected[i]) > 1e-13 * scale) {
            std::fprintf(stderr, "%s z=%lld n=%lld row %lld: %.17g vs %.17g\n",
                         kernel_isa_name(isa), static_cast<long long>(z), static_cast<long long>(n),
                         static_cast<long long>(i), got[i], expected[i]);
            CHECK(false);
            break;
          }
        }
        // A row's score must not depend on the rows around it.
        double alone = 0.0;
        quadratic_scores(r.data() + (n - 1) * z, 1, z, s.data(), &alone);
        CHECK(alone == got[n - 1]);
        scores.insert(scores.end(), got.begin(), got.end());
      }
    }
    // Wider than the lone row's slab of columns, and not a whole number of vectors: scoring one
    // sample takes its own path through S, which must give what a packed batch gives. The
    // batch's rows are regrouped into tiles, in two blocks, the second ending in a short tile.
    const std::int64_t z = 2053, n = 131;
    const auto s = random_matrix(z, 5);
    const auto r = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 6);
    std::vector<double> batch(static_cast<std::size_t>(n));
    quadratic_scores(r.data(), n, z, s.data(), batch.data());
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{127}, std::int64_t{128}, n - 2, n - 1}) {
      double alone = 0.0;
      quadratic_scores(r.data() + i * z, 1, z, s.data(), &alone);
      CHECK(alone == batch[static_cast<std::size_t>(i)]);
    }
    scores.insert(scores.end(), batch.begin(), batch.end());
    if (isa == KernelIsa::baseline) continue;
    if (fma_scores.empty()) {
      fma_scores = scores;
    } else if (std::memcmp(scores.data(), fma_scores.data(), scores.size() * sizeof(double)) != 0) {
      std::fprintf(stderr, "%s: scores differ from the other FMA instruction set's\n",
                   kernel_isa_name(isa));
      CHECK(false);
    }
  }
  float r = 1.0f;
  double s = 1.0, out = 0.0;
  quadratic_scores(nullptr, 0, 4, nullptr, nullptr);
  CHECK(throws<std::invalid_argument>([&] { quadratic_scores(&r, -1, 1, &s, &out); }));
  CHECK(throws<std::invalid_argument>([&] { quadratic_scores(&r, 1, 0, &s, &out); }));
  CHECK(throws<std::invalid_argument>([&] { quadratic_scores(&r, 1, 1, nullptr, &out); }));
}

void score_rows_standardises_then_scores() {
  const PredictorShape shape{4, {9}, 5, {5, 5, 3}};
  const std::int64_t z = shape.z_dim();
  zeptrel::testing::ReferenceNet ref(shape);
  zeptrel::testing::randomise(ref, 8);
  BlockPredictor model(shape);
  ref.copy_to(model);
  const std::int64_t n = 600;  // several internal chunks
  const auto x = zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), 1);
  const auto z_raw = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 2, 3.0f);
  std::vector<float> mean(static_cast<std::size_t>(z)), scale(static_cast<std::size_t>(z));
  for (std::int64_t j = 0; j < z; ++j) {
    mean[j] = 0.25f * static_cast<float>(j) - 1.0f;
    scale[j] = 0.5f + 0.1f * static_cast<float>(j);
  }
  const auto s = random_matrix(z, 4);
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    std::vector<float> mu(static_cast<std::size_t>(n * z)), r(mu.size());
    model.predict_means(x.data(), n, mu.data());
    for (std::int64_t e = 0; e < n * z; ++e) {
      const float zs = (z_raw[e] - mean[e % z]) / scale[e % z];
      r[e] = zs - mu[e];
    }
    std::vector<double> expected(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
    quadratic_scores(r.data(), n, z, s.data(), expected.data());
    score_rows(model, x.data(), z_raw.data(), mean.data(), scale.data(), n, s.data(), got.data());
    CHECK(got == expected);
    double one = 0.0;
    score_rows(model, x.data() + 7 * shape.input_dim, z_raw.data() + 7 * z, mean.data(),
               scale.data(), 1, s.data(), &one);
    CHECK(one == got[7]);
  }
  double out = 0.0;
  float v = 0.0f;
  CHECK(throws<std::invalid_argument>(
      [&] { score_rows(model, &v, &v, nullptr, &v, 1, s.data(), &out); }));
  CHECK(throws<std::invalid_argument>(
      [&] { score_rows(model, &v, &v, &v, &v, -2, s.data(), &out); }));
}

// An engine network holding the reference network's random weights.
BlockPredictor random_model(const PredictorShape& shape, std::uint32_t seed) {
  zeptrel::testing::ReferenceNet ref(shape);
  zeptrel::testing::randomise(ref, seed);
  BlockPredictor model(shape);
  ref.copy_to(model);
  return model;
}

// A network with random weights and the raw rows to score with it.
struct ScoringCase {
  ScoringCase(const PredictorShape& s, std::int64_t rows) : shape(s), model(s), n(rows) {
    zeptrel::testing::ReferenceNet ref(shape);
    zeptrel::testing::randomise(ref, 8);
    ref.copy_to(model);
    const std::int64_t z = shape.z_dim();
    x = zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), 1);
    z_raw = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 2, 3.0f);
    mean.assign(static_cast<std::size_t>(z), 0.5f);
    scale.assign(static_cast<std::size_t>(z), 1.5f);
  }
  template <typename Real>
  bool score(const Real* inv_cov, double* out, const KeepScoring& keep = {}) const {
    return score_rows(model, x.data(), z_raw.data(), mean.data(), scale.data(), n, inv_cov, out,
                      keep);
  }
  PredictorShape shape;
  BlockPredictor model;
  std::int64_t n;
  std::vector<float> x, z_raw, mean, scale;
};

// inv_cov in float (as a fit leaves it) scores exactly as its double copy (as a restore holds
// it), and every row scores what it scores alone: for a lone row, a few rows read in place and
// enough rows to be packed; and in a wide layer, where a few rows already read S through packed
// slices (each widened from float as it is packed), on either side of the row counts where the
// paths change.
void score_rows_widens_a_float_inverse_covariance_exactly() {
  const struct {
    PredictorShape shape;
    std::vector<std::int64_t> counts;
  } cases[] = {{PredictorShape{4, {9}, 5, {5, 5, 3}}, {1, 5, 600}},
               {PredictorShape{4, {9}, 5, {300, 290, 10}}, {2, 3, 4, 15, 16, 17, 131}}};
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    for (const auto& [shape, counts] : cases) {
      for (std::int64_t n : counts) {
        const ScoringCase c(shape, n);
        const std::int64_t z = c.shape.z_dim();
        const auto single = zeptrel::testing::random_floats(static_cast<std::size_t>(z * z), 4);
        const std::vector<double> widened(single.begin(), single.end());
        std::vector<double> from_float(static_cast<std::size_t>(n)), from_double(from_float.size());
        CHECK(c.score(single.data(), from_float.data()));
        CHECK(c.score(widened.data(), from_double.data()));
        CHECK(from_float == from_double);
        for (std::int64_t i : {std::int64_t{0}, n / 2, n - 1}) {
          double alone = -1.0;
          CHECK(score_rows(c.model, c.x.data() + i * c.shape.input_dim, c.z_raw.data() + i * z,
                           c.mean.data(), c.scale.data(), 1, single.data(), &alone));
          CHECK(alone == from_float[static_cast<std::size_t>(i)]);
        }
      }
    }
  }
}

// A long batch asks between chunks; the questions change no score, and a "no" stops the batch
// with the rows before it scored.
void score_rows_asks_between_chunks() {
  const ScoringCase c(PredictorShape{16, {256}, 64, {32, 32}}, 3000);
  const auto s = random_matrix(c.shape.z_dim(), 4);
  std::vector<double> plain(static_cast<std::size_t>(c.n)), asked(plain.size(), -1.0);
  CHECK(c.score(s.data(), plain.data()));
  int questions = 0;
  CHECK(c.score(s.data(), asked.data(), [&] { return ++questions > 0; }));
  CHECK(questions >= 3);
  CHECK(asked == plain);
  std::vector<double> stopped(plain.size(), -1.0);
  CHECK(!c.score(s.data(), stopped.data(), [] { return false; }));
  CHECK(stopped.front() == plain.front() && stopped.back() == -1.0);
  double one = 0.0;
  CHECK(score_rows(c.model, c.x.data(), c.z_raw.data(), c.mean.data(), c.scale.data(), 1, s.data(),
                   &one, [] { return false; }));  // a batch done in one chunk is never stopped
  CHECK(one == plain.front());
}

// Any number of threads gives every row the very score one thread gives it, for row counts that
// split unevenly into chunks; a "no" from the caller's question stops every thread.
void score_rows_identical_on_any_thread_count() {
  for (std::int64_t n : {1, 7, 257, 3001}) {
    const ScoringCase c(PredictorShape{16, {256}, 64, {32, 32}}, n);
    const auto s = random_matrix(c.shape.z_dim(), 4);
    std::vector<double> one(static_cast<std::size_t>(n));
    CHECK(c.score(s.data(), one.data()));
    for (std::int64_t threads : {2, 3, 4, 9}) {
      std::vector<double> many(one.size(), -1.0);
      CHECK(score_rows(c.model, c.x.data(), c.z_raw.data(), c.mean.data(), c.scale.data(), n,
                       s.data(), many.data(), {}, threads));
      CHECK(many == one);
    }
  }
  const ScoringCase c(PredictorShape{16, {256}, 64, {32, 32}}, 100000);
  const auto s = random_matrix(c.shape.z_dim(), 4);
  std::vector<double> out(static_cast<std::size_t>(c.n), -1.0);
  CHECK(!score_rows(
      c.model, c.x.data(), c.z_raw.data(), c.mean.data(), c.scale.data(), c.n, s.data(), out.data(),
      [] { return false; }, 4));
  CHECK(out.back() == -1.0);
  CHECK(throws<std::invalid_argument>([&] {
    score_rows(c.model, c.x.data(), c.z_raw.data(), c.mean.data(), c.scale.data(), c.n, s.data(),
               out.data(), {}, 0);
  }));
}

// Residuals are the standardised blocks minus the reference network's means, exactly.
void residual_rows_subtract_the_predicted_means() {
  const PredictorShape shape{3, {6, 4}, 5, {2, 3}};
  const std::int64_t z = shape.z_dim();
  const BlockPredictor model = random_model(shape, 11);
  const std::int64_t n = 37;
  const auto x = zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), 5);
  const auto zs = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 6);
  std::vector<float> mu(zs.size()), r(zs.size());
  model.predict_means(x.data(), n, mu.data());
  residual_rows(model, x.data(), zs.data(), n, r.data());
  bool exact = true;
  for (std::size_t e = 0; e < r.size(); ++e) exact = exact && r[e] == zs[e] - mu[e];
  CHECK(exact);
  float v = 0.0f;
  CHECK(throws<std::invalid_argument>([&] { residual_rows(model, &v, nullptr, 1, &v); }));
  CHECK(throws<std::invalid_argument>([&] { residual_rows(model, &v, &v, -1, &v); }));
}

// Rows whose score is not a finite number score +inf; every other row keeps its exact score.
void unscorable_rows_score_infinity() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double scores[] = {0.0, nan, 3.5, inf, -inf, 1e300, -0.0};
  flag_unscorable(scores, 7);
  CHECK(scores[0] == 0.0 && scores[2] == 3.5 && scores[5] == 1e300 && scores[6] == 0.0);
  CHECK(scores[1] == inf && scores[3] == inf && scores[4] == inf);
  flag_unscorable(nullptr, 0);
  CHECK(throws<std::invalid_argument>([&] { flag_unscorable(nullptr, 1); }));
  CHECK(throws<std::invalid_argument>([&] { flag_unscorable(scores, -1); }));

  // Through score_rows: a NaN activation, an infinite context entry and a float32 overflow in the
  // standardisation each flag their own row only.
  const PredictorShape shape{3, {6}, 4, {2, 3}};
  const std::int64_t z = shape.z_dim();
  const BlockPredictor model = random_model(shape, 21);
  const std::int64_t n = 40;
  auto x = zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), 3);
  auto z_raw = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z), 4);
  const std::vector<float> mean(static_cast<std::size_t>(z), 0.1f),
      scale(static_cast<std::size_t>(z), 0.5f);
  const auto s = random_matrix(z, 5);
  std::vector<double> clean(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n));
  score_rows(model, x.data(), z_raw.data(), mean.data(), scale.data(), n, s.data(), clean.data());
  z_raw[5 * z + 1] = std::numeric_limits<float>::quiet_NaN();
  x[17 * shape.input_dim] = std::numeric_limits<float>::infinity();
  for (std::int64_t j = 0; j < z; ++j) z_raw[30 * z + j] = std::numeric_limits<float>::max();
  score_rows(model, x.data(), z_raw.data(), mean.data(), scale.data(), n, s.data(), got.data());
  for (std::int64_t i = 0; i < n; ++i) {
    if (i == 5 || i == 17 || i == 30)
      CHECK(got[i] == inf);
    else
      CHECK(got[i] == clean[i]);
  }
}

}  // namespace

int main() {
  unscorable_rows_score_infinity();
  residual_rows_subtract_the_predicted_means();
  quadratic_matches_naive();
  score_rows_standardises_then_scores();
  score_rows_widens_a_float_inverse_covariance_exactly();
  score_rows_asks_between_chunks();
  score_rows_identical_on_any_thread_count();
  return zeptrel::testing::report("scoring");
}
