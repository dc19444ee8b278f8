/*
 * ReferenceNet computes the predictor's means and loss with plain loops, and copy_to hands the
 * same weights to the engine's model so that a test can compare the two. Input goes through
 * context(), then each block's linear heads read the shared context vector. The tensors lie in
 * weight, bias pairs: trunk layers, context layer, one mean head per block, then one log-variance
 * head per block; the index sums in means() and loss() rely on that order. The free functions
 * supply seeded weights and data, and the instruction sets to try.
 */
#pragma once
// A deliberately naive float64 model of the block predictor, written straight from the maths
// with tensors in state order, for checking the engine's optimised float32 paths.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::testing {

using core::PredictorShape;
using Tensor = std::vector<double>;

struct ReferenceNet {
  PredictorShape shape;
  std::vector<Tensor> tensors;  // state order, PyTorch layouts

  explicit ReferenceNet(const PredictorShape& s) : shape(s) {
    for (const core::TensorShape& t : core::parameter_shapes(s)) {
      tensors.emplace_back(static_cast<std::size_t>(t.numel()), 0.0);
    }
  }

  std::size_t blocks() const { return shape.block_sizes.size(); }
  std::size_t trunk() const { return shape.hidden.size(); }
  // Layers count from 0, and layer == trunk() is the context layer; the heads come after it and
  // are indexed directly.
  const Tensor& weight(std::size_t layer) const { return tensors[2 * layer]; }
  const Tensor& bias(std::size_t layer) const { return tensors[2 * layer + 1]; }

  // y (m x out) = x (m x in) W^T + b
  static std::vector<double> linear(const std::vector<double>& x, std::int64_t m, std::int64_t in,
                                    const Tensor& w, const Tensor& b, std::int64_t out) {
    std::vector<double> y(static_cast<std::size_t>(m * out));
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t o = 0; o < out; ++o) {
        double s = b[static_cast<std::size_t>(o)];
        for (std::int64_t k = 0; k < in; ++k) s += x[i * in + k] * w[o * in + k];
        y[i * out + o] = s;
      }
    }
    return y;
  }

  // Context vectors; masks[k] (m x h_k) multiplies trunk layer k's ReLU output when given.
  std::vector<double> context(const std::vector<double>& x, std::int64_t m,
                              const std::vector<std::vector<float>>& masks) const {
    std::vector<double> h = x;
    std::int64_t width = shape.input_dim;
    // Runs one pass more than there are hidden layers: the last is the context layer, which also
    // gets the ReLU. A missing or empty mask leaves its layer unscaled.
    for (std::size_t k = 0; k <= trunk(); ++k) {
      const std::int64_t out = k < trunk() ? shape.hidden[k] : shape.context_dim;
      h = linear(h, m, width, weight(k), bias(k), out);
      for (std::size_t e = 0; e < h.size(); ++e) {
        h[e] = std::max(h[e], 0.0);
        if (k < masks.size() && !masks[k].empty()) h[e] *= masks[k][e];
      }
      width = out;
    }
    return h;
  }

  // Means, m x z_dim.
  std::vector<double> means(const std::vector<double>& x, std::int64_t m) const {
    const std::vector<double> ctx = context(x, m, {});
    const std::int64_t z = shape.z_dim();
    std::vector<double> mu(static_cast<std::size_t>(m * z));
    std::int64_t col = 0;
    for (std::size_t j = 0; j < blocks(); ++j) {
      const std::int64_t b = shape.block_sizes[j];
      // Skips the trunk and context pairs: with two hidden layers they take tensors 0 to 5, so
      // block 1 has its mean weight at 8 and its bias at 9.
      const std::size_t t = 2 * (trunk() + 1) + 2 * j;
      const std::vector<double> y =
          linear(ctx, m, shape.context_dim, tensors[t], tensors[t + 1], b);
      for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t a = 0; a < b; ++a) mu[i * z + col + a] = y[i * b + a];
      }
      col += b;
    }
    return mu;
  }

  // Gaussian negative log-likelihood without the factor 1/2 and the constant. Each block is
  // averaged over its own m * b entries, then the blocks equally, so a block of 2 columns weighs
  // as much as one of 5. Neither m nor the block count may be 0, as both are divisors.
  double loss(const std::vector<double>& x, const std::vector<double>& target, std::int64_t m,
              const std::vector<std::vector<float>>& masks = {}) const {
    const std::vector<double> ctx = context(x, m, masks);
    const std::int64_t z = shape.z_dim();
    double total = 0.0;
    std::int64_t col = 0;
    for (std::size_t j = 0; j < blocks(); ++j) {
      const std::int64_t b = shape.block_sizes[j];
      const std::size_t mu_t = 2 * (trunk() + 1) + 2 * j;
      // The log-variance heads follow all the mean heads: with two hidden layers and three blocks,
      // block 1 has its mean weight at 8 and its log-variance weight at 14.
      const std::size_t lv_t = mu_t + 2 * blocks();
      const std::vector<double> mu =
          linear(ctx, m, shape.context_dim, tensors[mu_t], tensors[mu_t + 1], b);
      const std::vector<double> lv =
          linear(ctx, m, shape.context_dim, tensors[lv_t], tensors[lv_t + 1], b);
      double sum = 0.0;
      for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t a = 0; a < b; ++a) {
          // The clamped value goes into both terms, so outside [-4, 4] the loss no longer depends
          // on the raw output.
          const double v = std::clamp(lv[i * b + a], -4.0, 4.0);
          const double diff = target[i * z + col + a] - mu[i * b + a];
          sum += diff * diff * std::exp(-v) + v;
        }
      }
      total += sum / static_cast<double>(m * b);
      col += b;
    }
    return total / static_cast<double>(blocks());
  }

  // Narrows to float32, which loses nothing only if the values already fit one, as they do after
  // randomise().
  void copy_to(core::BlockPredictor& model) const {
    std::vector<float> buf;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      buf.assign(tensors[i].begin(), tensors[i].end());
      model.set_tensor(i, buf.data());
    }
  }
};

// Values that are exact in float32, so the engine and the reference start identical.
inline void randomise(ReferenceNet& net, std::uint32_t seed, double scale = 0.6) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (Tensor& t : net.tensors) {
    // The product with scale is a double, so the cast to float is what drops the extra bits.
    for (double& v : t) v = static_cast<double>(static_cast<float>(scale * u(gen)));
  }
}

inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& e : v) e = normal(gen);
  return v;
}

inline std::vector<core::KernelIsa> supported_isas() {
  std::vector<core::KernelIsa> out;
  for (core::KernelIsa isa :
       {core::KernelIsa::baseline, core::KernelIsa::avx2_fma, core::KernelIsa::avx512}) {
    if (core::kernel_isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

// True when body throws an Exception; any other exception, or none, is false.
template <class Exception, class F>
bool throws(F&& body) {
  try {
    body();
  } catch (const Exception&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

}  // namespace zeptrel::testing
