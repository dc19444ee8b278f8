#pragma once
// What the monitor refuses or warns about before it computes (input_checks.cpp).
#include <cstdint>

#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

// score_batch's shape rule, the same on both engines: as many rows in the engineered context as
// in Z, and Z at least as wide as the layout (ValueError otherwise).
void check_score_shapes(std::int64_t s_rows, std::int64_t z_rows, std::int64_t z_cols,
                        std::int64_t layout_width);
void check_score_inputs(nb::handle self, nb::handle S_eng, nb::handle Z);
// fit's inputs, before anything changes: refuses S or Z that is not two-dimensional, differing
// row counts, fewer than two rows and rows that are all the same sample (whose residuals have no
// covariance to invert), and warns (UserWarning) about constant columns of Z or S and about too
// few rows for the residual covariance.
void check_fit_inputs(nb::handle S, nb::handle Z);
// Refuses a layout with an empty block: "Association monitor failed to train", the empty block
// named in the exception's cause.
void check_trainable_layout(nb::handle block_sizes);
// "Association monitor failed to train" when no epoch improved, with the reason as its cause:
// epochs below 1, the first non-finite entry of the data (S, Z, the engineered context or the
// standardised blocks), or else the first epoch's loss.
[[noreturn]] void raise_failed_training(nb::handle self, nb::handle S, nb::handle Z,
                                        nb::handle S_eng, nb::handle Z_blocks, nb::handle losses);
// np.linalg.inv of the residual covariance; a singular one (training residuals without spread)
// is refused with ValueError in plain words, NumPy's error as its cause.
nb::object inverse_residual_covariance(nb::handle cov);
// score's rule: `array` (s or z, named `name`) is one sample. It holds several when its leading
// dimension counts more than one row and each row alone is as wide as the `width` the monitor reads
// (s_dim or z_dim; no check while that is not an integer): flattened, only the first would count.
void check_one_sample(const char* name, nb::handle array, nb::handle width);
// from_dict's checks of what it read, each raising ValueError naming the key: a finite tau;
// finite means and finite, positive, normal scales of the layout's widths; an inv_cov of the
// layout's square shape with finite entries; network state without NaN or infinity.
void check_restored_tau(nb::handle tau);
void check_restored_statistics(const char* key, nb::handle arrays, nb::handle block_sizes);
void check_restored_inv_cov(nb::handle inv_cov, nb::handle block_sizes);
void check_restored_weight(nb::handle name, nb::handle tensor);

}  // namespace zeptrel::kelvane
