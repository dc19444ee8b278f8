#pragma once
// The same training and scoring as the native engine's, through PyTorch itself (torch_path.cpp).
#include <optional>

#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

class TrainingRun;

// Trains `model`; returns the joined training residuals, or nothing when no epoch improved.
std::optional<nb::object> fit_torch(nb::handle self, nb::handle model, nb::handle device,
                                    nb::handle S_eng, nb::handle Z_blocks, bool on_cpu,
                                    TrainingRun& run);
nb::object score_batch_torch(nb::handle self, nb::handle S_eng, nb::handle Z_in);

}  // namespace zeptrel::kelvane
