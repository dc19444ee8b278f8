/*
 * Clips gradients by their global norm and prepares AdamW updates, mixing float and double so that
 * rounding and overflow follow PyTorch's float32 arithmetic. Clipping takes two passes: the first
 * turns each tensor's squares into a float norm and combines the norms, the second scales the
 * gradients in place by one coefficient. An update checks its settings, reduces them and the step
 * number to float constants, and passes those with the buffers to the selected kernel. Nothing is
 * remembered between calls, so the caller keeps the moment buffers and counts the steps.
 */
#include "zeptrel/core/optim.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "optim_impl.hpp"

namespace zeptrel::core {

namespace {
std::string show(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}
}  // namespace

// A sum of 1e39 returns infinity although its root, about 3.2e19, would fit in a float.
float tensor_norm_from_sumsq(double sum_of_squares) {
  if (std::isnan(sum_of_squares)) return std::numeric_limits<float>::quiet_NaN();
  // PyTorch accumulates the squares in float32, which overflows once the sum passes FLT_MAX.
  if (sum_of_squares > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  return static_cast<float>(std::sqrt(sum_of_squares));
}

float total_norm_from_norms(const float* norms, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Squared in float before widening, so a norm above about 1.8e19 already becomes infinite
    // here.
    const float sq = norms[i] * norms[i];
    sum += static_cast<double>(sq);
  }
  return tensor_norm_from_sumsq(sum);
}

// With max_norm 1, a norm of 4 gives about 0.25, while 0.5 gives about 2 and is capped at 1. The
// 1e-6 keeps a zero norm from dividing by zero.
float clip_coefficient(float total_norm, double max_norm) {
  // `max_norm / tensor` is evaluated by PyTorch as reciprocal(tensor) * max_norm.
  const float coef = (1.0f / (total_norm + 1e-6f)) * static_cast<float>(max_norm);
  return coef > 1.0f ? 1.0f : coef;  // a NaN coefficient stays NaN, as torch.clamp keeps it
}

float clip_grad_norm(float* const* grads, const std::size_t* sizes, std::size_t count,
                     double max_norm) {
  if (count == 0) return 0.0f;
  if (grads == nullptr || sizes == nullptr) {
    throw std::invalid_argument("clip_grad_norm: grads and sizes must not be null");
  }
  std::vector<float> norms(count);
  for (std::size_t t = 0; t < count; ++t) {
    // An empty tensor may have a null pointer. This throw comes before the scaling pass, so a
    // rejected call leaves the gradients unchanged.
    if (grads[t] == nullptr && sizes[t] != 0) {
      throw std::invalid_argument("clip_grad_norm: gradient " + std::to_string(t) + " is null");
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < sizes[t]; ++i)
      sum += static_cast<double>(grads[t][i] * grads[t][i]);
    norms[t] = tensor_norm_from_sumsq(sum);
  }
  const float total = total_norm_from_norms(norms.data(), count);
  const float coef = clip_coefficient(total, max_norm);
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t i = 0; i < sizes[t]; ++i) grads[t][i] *= coef;
  }
  // The norm returned is the one measured before scaling.
  return total;
}

namespace detail {

void validate_adamw(const AdamWSettings& s, const char* operation) {
  auto bad = [&](const char* what, double v) {
    throw std::invalid_argument(std::string(operation) + ": " + what + ", got " + show(v));
  };
  // The negated comparisons also reject NaN, for which any ordering test is false.
  if (!(s.lr >= 0.0) || !std::isfinite(s.lr)) bad("lr must be finite and >= 0", s.lr);
  if (!(s.weight_decay >= 0.0) || !std::isfinite(s.weight_decay)) {
    bad("weight_decay must be finite and >= 0", s.weight_decay);
  }
  if (!(s.beta1 >= 0.0 && s.beta1 < 1.0)) bad("beta1 must lie in [0, 1)", s.beta1);
  if (!(s.beta2 >= 0.0 && s.beta2 < 1.0)) bad("beta2 must lie in [0, 1)", s.beta2);
  if (!(s.eps >= 0.0) || !std::isfinite(s.eps)) bad("eps must be finite and >= 0", s.eps);
}

AdamWScalars adamw_scalars(const AdamWSettings& s, std::int64_t step, float grad_scale) {
  // Python-side scalars are doubles; each becomes float32 where it meets a float32 tensor.
  const double t = static_cast<double>(step);
  // Needs step >= 1, since step 0 would make both corrections 0 and divide lr by zero. At step 1
  // with beta1 0.9 and lr 0.001, the correction is 0.1 and neg_step_size is -0.01.
  const double bias_correction1 = 1.0 - std::pow(s.beta1, t);
  const double bias_correction2 = 1.0 - std::pow(s.beta2, t);
  const double step_size = s.lr / bias_correction1;
  AdamWScalars out;
  out.grad_scale = grad_scale;
  out.decay = static_cast<float>(1.0 - s.lr * s.weight_decay);
  out.apply_decay = s.weight_decay != 0.0;
  out.one_minus_beta1 = static_cast<float>(1.0 - s.beta1);
  out.beta2 = static_cast<float>(s.beta2);
  out.one_minus_beta2 = static_cast<float>(1.0 - s.beta2);
  out.bias_correction2_sqrt = static_cast<float>(std::pow(bias_correction2, 0.5));
  out.eps = static_cast<float>(s.eps);
  out.neg_step_size = static_cast<float>(-step_size);
  return out;
}

}  // namespace detail

void adamw_update(float* param, const float* grad, float* exp_avg, float* exp_avg_sq, std::size_t n,
                  std::int64_t step, const AdamWSettings& settings, float grad_scale) {
  detail::validate_adamw(settings, "adamw_update");
  if (step < 1)
    throw std::invalid_argument("adamw_update: step must be >= 1, got " + std::to_string(step));
  // Comes after validation, so bad settings throw even for an empty buffer, but before the null
  // checks, so empty buffers may be null.
  if (n == 0) return;
  if (param == nullptr || grad == nullptr || exp_avg == nullptr || exp_avg_sq == nullptr) {
    throw std::invalid_argument("adamw_update: buffers must not be null");
  }
  detail::kernels().adamw(param, grad, exp_avg, exp_avg_sq, n,
                          detail::adamw_scalars(settings, step, grad_scale));
}

}  // namespace zeptrel::core
