/*
 * Tests the block predictor from shape rules through tensor storage to the forward pass. Shapes
 * are checked first, because the later tests build models from them and rely on the tensor order
 * that parameter_shapes defines. The forward pass is judged against ReferenceNet, which takes the
 * same weights through copy_to and computes the means in double. The kernel instruction set is
 * process-wide state that the forward test switches before each round. Failures go through CHECK,
 * and main returns what report gives.
 */
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/predictor.hpp"

using namespace zeptrel::core;
using zeptrel::testing::ReferenceNet;
using zeptrel::testing::throws;
using Sizes = std::vector<std::int64_t>;

namespace {

// The shift is done on a 64-bit value because 1 << 31 would not fit a 32-bit int.
constexpr std::int64_t kBig = std::int64_t{1} << 31;

void shape_validation() {
  struct Case {
    const char* name;
    PredictorShape shape;
    bool valid;
  };
  // The size limits are probed from both sides. A 2^16 by 2^16 weight has 2^32 elements and is
  // refused, while 2^15 by 2^15 gives 2^30 and passes. With 2^16 inputs and 2^15 hidden units the
  // weight has exactly 2^31 elements, so it is the other tensors that push the total over. Five
  // blocks of INT64_MAX / 4 sum to about 1.25 times INT64_MAX.
  const Case cases[] = {
      {"smallest", {1, {}, 1, {1}}, true},
      {"default", {16, {64, 64}, 32, Sizes(13, 5)}, true},
      {"input_dim 0", {0, {4}, 2, {1}}, false},
      {"negative input_dim", {-3, {4}, 2, {1}}, false},
      {"hidden width 0", {3, {4, 0}, 2, {1}}, false},
      {"context_dim 0", {3, {4}, 0, {1}}, false},
      {"no blocks", {3, {4}, 2, {}}, false},
      {"block of size 0", {3, {4}, 2, {2, 0}}, false},
      {"negative block", {3, {4}, 2, {-2, 4}}, false},
      {"dimension beyond 2^31", {kBig + 1, {}, 1, {1}}, false},
      {"weight beyond 2^31 elements", {1 << 16, {1 << 16}, 1, {1}}, false},
      {"weight of 2^30 elements", {1 << 15, {1 << 15}, 1, {1}}, true},
      {"each tensor fits but not all of them", {1 << 16, {1 << 15}, 1, {1}}, false},
      {"block sizes whose sum overflows", {1, {}, 1, Sizes(5, INT64_MAX / 4)}, false},
  };
  for (const Case& c : cases) {
    const bool threw = throws<std::invalid_argument>([&] { validate(c.shape); });
    // Equality means a mismatch: a valid shape threw, or an invalid one did not.
    if (threw == c.valid) {
      std::fprintf(stderr, "shape case '%s': expected %s\n", c.name,
                   c.valid ? "valid" : "an error");
      CHECK(false);
    }
    // Constructing the large valid shapes would allocate gigabytes; the errors must come first.
    if (!c.valid) CHECK(throws<std::invalid_argument>([&] { BlockPredictor m(c.shape); }));
  }
  // This shape never goes through validate, so z_dim has to detect the overflow itself. The first
  // two blocks sum to INT64_MAX - 1 and the third no longer fits.
  CHECK(throws<std::invalid_argument>(
      [] { PredictorShape{1, {}, 1, Sizes(3, INT64_MAX / 2)}.z_dim(); }));

  // Weights are listed as outputs by inputs, each followed by its bias, whose second dimension is
  // 0. The trunk layer (4 from 3) and context layer (2 from 4) come first, then one head for every
  // block, then the second head for every block. Heads are therefore grouped by kind, not by
  // block.
  const std::vector<TensorShape> expected = {{4, 3}, {4, 0}, {2, 4}, {2, 0}, {1, 2}, {1, 0},
                                             {3, 2}, {3, 0}, {1, 2}, {1, 0}, {3, 2}, {3, 0}};
  CHECK(parameter_shapes({3, {4}, 2, {1, 3}}) == expected);
  const std::vector<TensorShape> no_hidden = {{2, 5}, {2, 0}, {6, 2}, {6, 0}, {6, 2}, {6, 0}};
  CHECK(parameter_shapes({5, {}, 2, {6}}) == no_hidden);
}

void tensor_round_trip() {
  // Odd sizes everywhere, so every tensor straddles the internal padding.
  const PredictorShape shape{3, {5, 9}, 7, {2, 5, 1}};
  BlockPredictor model(shape);
  // Two hidden layers and the context layer have a weight and a bias each, and each of the three
  // blocks has two heads with the same pair, which makes 18.
  CHECK(model.tensor_count() == 2 * 3 + 4 * 3);
  std::int64_t total = 0;
  std::vector<std::vector<float>> written;
  for (std::size_t i = 0; i < model.tensor_count(); ++i) {
    const std::int64_t numel = model.tensor_shapes()[i].numel();
    total += numel;
    std::vector<float> v(static_cast<std::size_t>(numel));
    // Each value names its tensor and element, so a mix-up between tensors shows: element 0 of
    // tensor 2 is 2001. No tensor here reaches 1000 elements, so values never repeat, and they are
    // small enough for float to hold exactly.
    for (std::size_t e = 0; e < v.size(); ++e) v[e] = static_cast<float>(1000 * i + e + 1);
    model.set_tensor(i, v.data());
    written.push_back(v);
  }
  CHECK(model.parameter_count() == total);
  const BlockPredictor copy = model;  // copies must be deep and complete
  for (std::size_t i = 0; i < model.tensor_count(); ++i) {
    // The filler -1 is never written above, so an element that get_tensor skips fails the
    // comparison.
    std::vector<float> back(written[i].size(), -1.0f);
    copy.get_tensor(i, back.data());
    CHECK(back == written[i]);
  }
  float dummy = 0.0f;
  CHECK(throws<std::out_of_range>([&] { model.set_tensor(model.tensor_count(), &dummy); }));
  CHECK(throws<std::out_of_range>([&] { model.get_tensor(99, &dummy); }));
  CHECK(throws<std::invalid_argument>([&] { model.set_tensor(0, nullptr); }));
  CHECK(throws<std::invalid_argument>([&] { model.get_tensor(0, nullptr); }));
}

void predict_means_matches_reference() {
  struct Case {
    PredictorShape shape;
    std::int64_t n;
  };
  const Case cases[] = {
      {{3, {5, 9}, 7, {2, 5, 1}}, 1},
      {{3, {5, 9}, 7, {2, 5, 1}}, 7},
      {{16, {64, 64}, 32, Sizes(13, 5)}, 300},  // more rows than one internal chunk
      {{4, {}, 3, {3, 3}}, 5},
      {{2, {33}, 17, {40}}, 9},
  };
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    for (const Case& c : cases) {
      ReferenceNet ref(c.shape);
      zeptrel::testing::randomise(ref, 11);
      BlockPredictor model(c.shape);
      ref.copy_to(model);
      const auto xf =
          zeptrel::testing::random_floats(static_cast<std::size_t>(c.n * c.shape.input_dim), 5);
      const std::vector<double> x(xf.begin(), xf.end());
      const std::vector<double> expected = ref.means(x, c.n);
      std::vector<float> mu(expected.size(), -7.0f);
      model.predict_means(xf.data(), c.n, mu.data());
      double worst = 0.0;
      for (std::size_t e = 0; e < mu.size(); ++e) {
        // The error is absolute for small means and relative for large ones. An expected value of
        // 3 may be off by 4e-5 under the 1e-5 limit.
        worst = std::max(worst, std::fabs(mu[e] - expected[e]) / (1.0 + std::fabs(expected[e])));
      }
      if (worst > 1e-5) {
        std::fprintf(stderr, "%s: predict_means off by %g (n=%lld)\n", kernel_isa_name(isa), worst,
                     static_cast<long long>(c.n));
        CHECK(false);
      }
    }
  }
  BlockPredictor model({2, {}, 1, {1}});
  float x[2] = {}, mu[1] = {};
  model.predict_means(nullptr, 0, nullptr);  // nothing to do, nothing to check
  CHECK(throws<std::invalid_argument>([&] { model.predict_means(x, -1, mu); }));
  CHECK(throws<std::invalid_argument>([&] { model.predict_means(nullptr, 1, mu); }));
  CHECK(throws<std::invalid_argument>([&] { model.predict_means(x, 1, nullptr); }));
}

}  // namespace

int main() {
  shape_validation();
  tensor_round_trip();
  predict_means_matches_reference();
  return zeptrel::testing::report("predictor");
}
