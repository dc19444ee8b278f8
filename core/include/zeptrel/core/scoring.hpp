#pragma once
// Association scores: the quadratic form of the prediction residual under an inverse
// covariance, in float64.
#include <cstdint>
#include <functional>

#include "zeptrel/core/predictor.hpp"

namespace zeptrel::core {

// out[i] = sum_ab r[i,a] * inv_cov[a,b] * r[i,b], residuals n x z_dim float32 (promoted to
// double), inv_cov z_dim x z_dim row-major double.
void quadratic_scores(const float* residuals, std::int64_t n, std::int64_t z_dim,
                      const double* inv_cov, double* out);

// A score that is not a finite number (from a non-finite input, or from an overflow inside the
// computation) becomes +inf, so that the row raises the alarm: NaN compares false with any
// threshold. Finite scores are left exactly as they are.
void flag_unscorable(double* scores, std::int64_t n);

// Prediction residuals of standardised blocks: out = z - mu, with mu the model's eval-mode means
// for x (n x input_dim); z and out are n x z_dim row-major, and out may not alias x or z.
void residual_rows(const BlockPredictor& model, const float* x, const float* z, std::int64_t n,
                   float* out);

// Asked between chunks of rows while a long batch is scored; returning false stops the scoring.
// Chunks are sized by work, so the question comes a few milliseconds apart on one core.
using KeepScoring = std::function<bool()>;

// Scores raw activations in one pass: zs = (z_raw - z_mean) / z_scale in float32, r = zs - mu
// with mu the model's eval-mode means for x, then the quadratic form above, flagged as
// flag_unscorable says. x is n x input_dim, z_raw n x z_dim, z_mean and z_scale z_dim each.
// inv_cov is read in place, in double or in float (each entry widened to double exactly, so both
// give the scores of a double copy). Works through the rows in chunks, so memory stays bounded for
// any n; how the rows are chunked never changes a score. With `threads` above 1 the chunks are
// shared among that many threads (the caller's among them), with results identical to one
// thread's; `keep_scoring` is asked on the calling thread only. Returns false when
// `keep_scoring` stopped it early (the rows not reached keep what `out` held); an empty
// `keep_scoring` is never asked. Throws std::invalid_argument for threads below 1.
bool score_rows(const BlockPredictor& model, const float* x, const float* z_raw,
                const float* z_mean, const float* z_scale, std::int64_t n, const double* inv_cov,
                double* out, const KeepScoring& keep_scoring = {}, std::int64_t threads = 1);
bool score_rows(const BlockPredictor& model, const float* x, const float* z_raw,
                const float* z_mean, const float* z_scale, std::int64_t n, const float* inv_cov,
                double* out, const KeepScoring& keep_scoring = {}, std::int64_t threads = 1);

}  // namespace zeptrel::core
