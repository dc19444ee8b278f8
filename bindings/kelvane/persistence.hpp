#pragma once
// The monitor dictionary (persistence.cpp), bound by monitor_declarations.cpp.
#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

nb::object to_dict(const CallArgs& a);
nb::object from_dict(const CallArgs& a);

}  // namespace zeptrel::kelvane
