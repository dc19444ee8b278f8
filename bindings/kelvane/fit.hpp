#pragma once
// The monitor's fit (fit.cpp), bound by monitor_declarations.cpp.
#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

nb::object fit(const CallArgs& a);

}  // namespace zeptrel::kelvane
