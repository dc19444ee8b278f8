#pragma once
// _novelty_scores: the combined alarm's Gaussian novelty views scored by the core (novelty.cpp).
#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

void init_novelty(nb::module_& m);

}  // namespace zeptrel::kelvane
