#pragma once
// The monitor's configuration, compute device and block layout (configuration.cpp): the methods
// monitor_declarations.cpp binds, and the layout's column ranges and statistics that fit and the
// input checks read.
#include <utility>
#include <vector>

#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

nb::object default_block_sizes(const CallArgs& a);
nb::object normalize_blocks(const CallArgs& a);
nb::object resolve_device_method(const CallArgs& a);
nb::object set_device(const CallArgs& a);
nb::object monitor_init(const CallArgs& a);

// The (start, end) column ranges of `block_sizes`; None or () means no blocks.
std::vector<std::pair<nb::int_, nb::int_>> column_ranges(nb::handle block_sizes);
// The per-block statistics of the fitting data `Z`, in block order: (means, scales).
std::pair<nb::list, nb::list> block_statistics(nb::handle block_sizes, nb::handle Z);

}  // namespace zeptrel::kelvane
