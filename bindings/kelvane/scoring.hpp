#pragma once
// The monitor's scoring entry points (scoring.cpp), bound by monitor_declarations.cpp.
#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

nb::object score_batch(const CallArgs& a);
nb::object score(const CallArgs& a);

}  // namespace zeptrel::kelvane
