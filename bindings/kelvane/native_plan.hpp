#pragma once
// Whether the native engine runs, decided once per entry point (native_plan.cpp).
#include <memory>
#include <optional>
#include <vector>

#include "host/arrays.hpp"
#include "kelvane/module_state.hpp"
#include "kelvane/predictor_reader.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::kelvane {

struct FitPlan {
  core::PredictorShape shape;
  core::TrainConfig config;
  // The new network's parameter tensors in state order, as the plan's walk found them (nothing
  // when they could not be read); no Python code runs between the plan and the training.
  std::optional<std::vector<nb::object>> tensors;
};
// What one score_batch reads while the GIL is released: its own snapshot of the engine, which no
// other thread can free or rebuild under it, and the inverse covariance, held where it lies.
struct ScorePlan {
  std::shared_ptr<const core::BlockPredictor> engine;
  std::vector<float> mean, scale;  // the fitted block statistics, joined in block order
  host::RealMatrix inv_cov;
};
// A plan for the native engine, or the reason (a short plain-words string) the PyTorch path runs.
template <typename Plan>
struct Decision {
  std::optional<Plan> plan;
  const char* torch_reason = nullptr;
};
// Whether what lies outside the network's own modules leaves its forward as the engine computes
// it: no PyTorch function or dispatch mode active, no global hook, and the block predictor class
// with its own forward and call. Asked on every call; the network's own part is
// read_block_predictor's.
bool plain_surroundings();
// Whether building the network runs only this module's and PyTorch's own code: the block predictor
// class is the module's own, and no mode or registration hook of the caller's would see the build.
bool plain_construction();
// Whether the training pass of `model` runs only this module's and PyTorch's own code.
bool plain_training_network(nb::handle model, double dropout);
// `model` is the new network, built for the layout `block_sizes`.
Decision<FitPlan> plan_fit(nb::handle self, nb::handle input_dim, nb::handle S_eng,
                           nb::handle Z_blocks, nb::handle model, nb::handle block_sizes);
Decision<ScorePlan> plan_score_batch(nb::handle self, nb::handle S_eng);

// The engine that did the work, for users to read in `<what>_engine` ("fit" or "score"), and in
// `<what>_fallback_reason` why the PyTorch path ran (None when the native engine did).
void set_engine_report(nb::handle self, const char* what, const char* torch_reason);

}  // namespace zeptrel::kelvane
