#pragma once
// The monitor's constructor parameters, read from one table (parameters.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/module_state.hpp"

namespace zeptrel::kelvane {

std::vector<host::Param> monitor_parameters();
// The numpy-doc Parameters section of the class docstring: type, default and text of each.
std::string parameters_doc();
// Checks and converts the constructor's arguments (after `self` in `a`), then sets them all.
void assign_parameters(nb::handle self, const CallArgs& a);
// The constructor's keyword arguments restored from a monitor dictionary (absent keys take the
// table's defaults).
nb::dict restored_parameters(nb::dict d);
// The monitor's parameters as written at the head of its dictionary (keys 2 to 12).
void save_parameters(nb::handle monitor, nb::dict& d);
// Sizes (hidden widths, block widths) as a list of host integers, whatever integer type the
// monitor holds them in (NumPy's, say), so that the dictionary stays plain.
nb::list integer_list(nb::handle sizes);
// The epochs, batch size and patience as both trainers read them, as they stand on the monitor
// (assigned between fits, they keep their type): epochs and batch_size are loop bounds, which a
// float is not (TypeError), and saturate beyond 64 bits; the patience is any real number that the
// stagnant-epoch count is compared with, and an integer patience beyond 64 bits is refused with
// OverflowError.
std::int64_t training_epochs(nb::handle self);
std::int64_t training_batch_size(nb::handle self);
std::int64_t training_patience(nb::handle self);

}  // namespace zeptrel::kelvane
