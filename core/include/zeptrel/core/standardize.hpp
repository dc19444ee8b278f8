#pragma once
// Per-column standardisation of row-major float32 matrices.
#include <cstdint>
#include <vector>

#include "zeptrel/core/constants.hpp"

namespace zeptrel::core {

struct ColumnStats {
  std::vector<float> mean;
  std::vector<float> scale;  // population standard deviation plus kScaleEpsilon
};

// Column means and scales of a rows x cols matrix, accumulated in double precision.
ColumnStats fit_column_stats(const float* x, std::int64_t rows, std::int64_t cols);

// out[r, c] = (x[r, c] - mean[c]) / scale[c]; out may alias x.
void standardize(const float* x, std::int64_t rows, std::int64_t cols, const float* mean,
                 const float* scale, float* out);

}  // namespace zeptrel::core
