#pragma once
// Reading a PyTorch block predictor as the engine does: its shape, its parameter tensors and
// what the reading saw, for the next call to tell that none of it changed.
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvane/module_state.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::kelvane {

// What the structure checks of a network read, so that the next scoring call
// can tell in a few loads that none of it changed: every dictionary consulted, with the version
// CPython gives a dictionary's contents (it changes with every insertion, deletion or
// replacement), and every module with its type and its attribute dictionary. It holds nothing
// (a process-wide cache that held a network's dictionaries could keep the network alive), so it
// is recorded container first: the network itself, then each module's attribute dictionary, then
// what that dictionary holds, and so on down. unchanged() compares in that order and stops at the
// first difference, so it only reads objects that the network, alive while it is scored, still
// holds through dictionaries already found unchanged. Used only with the GIL held.
class StructureStamp {
 public:
  StructureStamp() = default;
  StructureStamp(StructureStamp&&) = default;
  StructureStamp& operator=(StructureStamp&&) = default;
  // A dictionary held by the last module or dictionary recorded before it.
  void add_dict(nb::handle dict);
  // A module, held by a dictionary recorded before it (or the network itself), and its
  // attribute dictionary `attrs`.
  void add_module(nb::handle module, nb::handle attrs);
  // True only when this interpreter versions its dictionaries and nothing recorded changed.
  bool unchanged() const;

 private:
  struct Entry {
    PyObject* object = nullptr;
    std::uint64_t version = 0;     // of a dictionary
    PyTypeObject* type = nullptr;  // of a module
    PyObject* attrs = nullptr;     // a module's attribute dictionary
  };
  std::vector<Entry> entries_;
};

// The network shape as the engine reads it, or nothing when some size is not a plain 64-bit
// integer (those configurations keep PyTorch's own behaviour and errors).
std::optional<core::PredictorShape> engine_shape(nb::handle input_dim, nb::handle hidden,
                                                 nb::handle block_sizes, nb::handle context_dim);
// The parameter tensors of a block predictor in state order, found through the module's own
// registries; nothing when the module does not have the structure `shape` describes. With
// `means_only`, the log-variance heads (which scoring never reads) are left out.
std::optional<std::vector<nb::object>> predictor_tensors(nb::handle model,
                                                         const core::PredictorShape& shape,
                                                         bool means_only,
                                                         StructureStamp* stamp = nullptr);

}  // namespace zeptrel::kelvane
