#pragma once
// The native engine, reading and writing a PyTorch block predictor (native_path.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelvane/native_plan.hpp"

namespace zeptrel::kelvane {

class TrainingRun;

// Raw float32 memory of a CPU tensor of the given shape, after every check that makes reading
// it safe; null otherwise. Valid until the next Python code runs.
const float* tensor_memory(nb::handle tensor, const core::TensorShape& expected);
// Whether `tensor` has exactly the shape `expected` (torch.Size is a tuple of plain integers).
bool has_shape(nb::handle tensor, const core::TensorShape& expected);
// Whether `tensor` is still the plain CPU float32 tensor of shape `expected`, contiguous at
// exactly `address` (where tensor_memory found it before), as PyTorch's one native description
// call tells; false when it is not, or when that call is not to be had (ask tensor_memory then).
bool still_at(nb::handle tensor, const core::TensorShape& expected, const void* address);
// Copies the given tensors (state order) into a new engine network; nothing if any is unfit.
std::unique_ptr<core::BlockPredictor> engine_from(const std::vector<nb::object>& tensors,
                                                  const core::PredictorShape& shape);
// Trains `model` (the plan's tensors) natively on the engineered context and the standardised
// blocks; returns the joined training residuals of the trained network (in evaluation mode), or
// nothing when no epoch improved.
std::optional<nb::object> fit_native(nb::handle self, nb::handle model, const FitPlan& plan,
                                     nb::handle S_eng, nb::handle Z_blocks, TrainingRun& run);
// `threads` (at least 1) share the rows, all scoring them exactly as one thread would.
nb::object score_batch_native(const ScorePlan& plan, nb::handle S_eng, nb::handle Z_in,
                              std::int64_t threads);

}  // namespace zeptrel::kelvane
