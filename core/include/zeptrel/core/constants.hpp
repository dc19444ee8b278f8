#pragma once
// Rules of the algorithm that the native engine and the PyTorch path both follow; the binding
// hands these same numbers to PyTorch, so the two engines cannot drift apart.
#include <cstdint>

namespace zeptrel::core {

// Predicted log-variances are clamped to [-bound, bound], keeping exp(-log_var) finite.
inline constexpr double kLogVarianceBound = 4.0;

// Gradients are clipped to this total norm before every optimiser step.
inline constexpr double kMaxGradNorm = 5.0;

// Offset that keeps every block scale away from zero, so constant columns never divide by zero.
inline constexpr float kScaleEpsilon = 1e-6f;

// An epoch only counts as progress when it beats the best loss by more than this margin, so a
// long tail of tiny improvements cannot keep training alive.
inline constexpr double kMinImprovement = 1e-5;

// Fewer fitting rows than this per activation column leave the Ledoit-Wolf covariance, and with
// it tau, untrustworthy: with 2 rows per column two thirds of clean held-out rows scored above tau,
// with 4 nearly a third, against the 1 - tau_quantile that tau promises. fit warns below it.
inline constexpr std::int64_t kMinRowsPerActivationColumn = 5;

}  // namespace zeptrel::core
