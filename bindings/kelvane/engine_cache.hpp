#pragma once
// The engine copies of the networks that score (engine_cache.cpp).
#include <memory>

#include "kelvane/predictor_reader.hpp"

namespace zeptrel::kelvane {

// The engine network for scoring with `model`, kept beside that network for as long as it lives
// and copied again whenever the bytes of a weight it reads changed; null when the engine cannot
// read the network. `network` and `stamp` are what the walk of `model` read just before; a copy
// made now keeps the stamp.
std::shared_ptr<const core::BlockPredictor> scoring_engine(nb::handle model, nb::handle block_sizes,
                                                           const PredictorReading& network,
                                                           StructureStamp stamp);
// The kept copy's engine when nothing its stamp recorded changed, its block sizes are still
// `block_sizes` and every weight of the mean path is unchanged in place; null otherwise (the full
// checks, which also look at the log-variance heads' shapes, run then).
std::shared_ptr<const core::BlockPredictor> unchanged_engine(nb::handle model,
                                                             nb::handle block_sizes);

}  // namespace zeptrel::kelvane
