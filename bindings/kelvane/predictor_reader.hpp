#pragma once
// Reading a PyTorch block predictor as the engine does: its shape, its parameter tensors and
// what the reading saw, for the next call to tell that none of it changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvane/module_state.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::kelvane {

// CPython 3.11 versions every dictionary's contents (PEP 509); later versions deprecate the
// field, and there no stamp ever passes, so the full checks run on every call. ZEPTREL_FULL_WALK
// builds that path on 3.11 too, so that it is tested where only 3.11 runs.
#if PY_VERSION_HEX < 0x030C0000 && !defined(ZEPTREL_FULL_WALK)
inline constexpr bool kVersionedDicts = true;
#else
inline constexpr bool kVersionedDicts = false;
#endif

// What the walk of a network read (read_block_predictor), so that the next scoring call can
// tell in a few loads that none of it changed: every dictionary consulted, with the version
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
// The tensors of the mean path (every trunk layer, the context layer and the mean heads), which
// come first in state order; the log-variance heads, which no score reads, follow.
std::size_t mean_path_tensor_count(const core::PredictorShape& shape);

// What one walk of a block predictor's modules read.
struct PredictorReading {
  // The network computes exactly what the engine computes: the block predictor's own class,
  // PyTorch's own layer classes in their places (each trunk layer a Linear and a ReLU, then a
  // Dropout of the rate asked for when training with a positive rate, any Dropout when not
  // training), every module in the mode asked for, and no hook or forward of its own on any
  // module. Hooks of PyTorch's own, and its modes, are asked by plain_surroundings.
  bool plain = false;
  // Read only for a plain network: its parameter tensors in state order, found through the
  // modules' own registries (nothing when a Linear does not hold exactly a weight and a bias, a
  // rectifier or dropout holds any, or the head lists differ in length).
  std::optional<std::vector<nb::object>> tensors;
  // The network shape its layers' own sizes give; nothing when one is missing or not a size the
  // engine takes. Made only when asked: a network the engine copied before is known by its tensors.
  std::optional<core::PredictorShape> shape() const;

  // The layers' sizes as the walk found them (integers; the context width as the layer holds it),
  // with whether all were there.
  bool sizes_read = false;
  std::int64_t input_dim = -1;
  std::vector<std::int64_t> hidden, block_sizes;
  nb::object context_dim;
};
// Walks `model` once, in training mode with `training` (where a positive `dropout` is the rate
// every trunk Dropout must have) or else in evaluation mode; everything its modules' dictionaries
// told is recorded in `stamp` if given, and a stamp also needs every registry a plain dictionary.
PredictorReading read_block_predictor(nb::handle model, bool training, double dropout,
                                      StructureStamp* stamp);

}  // namespace zeptrel::kelvane
