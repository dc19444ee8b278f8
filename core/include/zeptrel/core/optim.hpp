#pragma once
// Gradient clipping and AdamW with PyTorch's float32 rounding, for flat float arrays. The
// trainer runs the same arithmetic on its internal layout.
#include <cstddef>
#include <cstdint>

namespace zeptrel::core {

// Norm of one tensor as float32, from its sum of squares accumulated in double. A sum beyond
// the float range becomes +inf, as a float32 accumulation would.
float tensor_norm_from_sumsq(double sum_of_squares);

// sqrt of the sum of squared per-tensor norms, as float32.
float total_norm_from_norms(const float* norms, std::size_t count);

// max_norm / (total_norm + 1e-6), capped at 1; NaN stays NaN.
float clip_coefficient(float total_norm, double max_norm);

// Scales every gradient by clip_coefficient of their total norm, always (even by 1.0). Returns
// the total norm. grads[i] has sizes[i] elements.
float clip_grad_norm(float* const* grads, const std::size_t* sizes, std::size_t count,
                     double max_norm);

struct AdamWSettings {
  double lr = 1e-3;
  double weight_decay = 1e-2;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
};

// One decoupled-weight-decay Adam update of n parameters at step `step` (1 for the first
// update). grad is multiplied by grad_scale first, which is how the trainer folds clipping in;
// grad itself is left untouched.
void adamw_update(float* param, const float* grad, float* exp_avg, float* exp_avg_sq, std::size_t n,
                  std::int64_t step, const AdamWSettings& settings, float grad_scale = 1.0f);

}  // namespace zeptrel::core
