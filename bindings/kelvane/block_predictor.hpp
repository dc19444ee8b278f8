#pragma once
// The block predictor network, _BlockPredictor, as the other files of the module call it.
#include <utility>

#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

// The network's (ctx, mus, log_vars) triple unpacked to (mus, log_vars), refusing anything else
// as the host's unpacking does, with its messages.
std::pair<nb::object, nb::object> means_and_log_vars(nb::handle result);

}  // namespace zeptrel::kelvane
