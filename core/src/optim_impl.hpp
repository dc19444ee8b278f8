#pragma once
#include <cstdint>

#include "kernels.hpp"
#include "zeptrel/core/optim.hpp"

namespace zeptrel::core::detail {

// Throws std::invalid_argument (prefixed with `operation`) for settings AdamW rejects.
void validate_adamw(const AdamWSettings& settings, const char* operation);

// The scalars of update number `step`, in the precision PyTorch uses for each of them.
AdamWScalars adamw_scalars(const AdamWSettings& settings, std::int64_t step, float grad_scale);

}  // namespace zeptrel::core::detail
