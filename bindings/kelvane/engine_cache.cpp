// The engine copies of the networks that score: made once per network and made again only when
// one of its weights changed. The cache is process-wide and holds at most a few networks.
#include <nanobind/stl/vector.h>

#include <algorithm>

#include "host/py_objects.hpp"
#include "kelvane/kelvane.hpp"

namespace zeptrel::kelvane {

namespace {

using host::key;

// What identifies the values a tensor holds: its version counter and address, and the dtype,
// shape and contiguity through which PyTorch reads that memory (assigning to `.data` can change
// those and keep the other two). A log-variance head never enters a score, so only its shape is
// kept: a change there matters only when it makes PyTorch's forward fail.
struct TensorStamp {
  bool full = true;
  std::int64_t version = 0;
  std::uintptr_t address = 0;
  bool contiguous = false;
  nb::object dtype, shape;

  bool same_as(const TensorStamp& o) const {
    if (!shape.equal(o.shape)) return false;
    return !full || (version == o.version && address == o.address && contiguous == o.contiguous &&
                     dtype.is(o.dtype));
  }
};

TensorStamp tensor_stamp(nb::handle tensor, bool full) {
  using host::checked;
  PyObject* t = tensor.ptr();
  TensorStamp stamp;
  stamp.full = full;
  stamp.shape = checked(PyObject_GetAttr(t, key("shape")));
  if (!full) return stamp;
  stamp.version = nb::cast<std::int64_t>(checked(PyObject_GetAttr(t, key("_version"))));
  stamp.address = nb::cast<std::uintptr_t>(checked(PyObject_CallMethodNoArgs(t, key("data_ptr"))));
  stamp.contiguous = host::truthy(checked(PyObject_CallMethodNoArgs(t, key("is_contiguous"))));
  stamp.dtype = checked(PyObject_GetAttr(t, key("dtype")));
  return stamp;
}

// Tensors in state order end with the log-variance heads' weight and bias, one pair per block.
bool scores_read(std::size_t i, std::size_t count, const core::PredictorShape& shape) {
  return i + 2 * shape.block_sizes.size() < count;
}

// Scoring reads the current weights of `_model` on every call. Copying them into the engine is
// what costs, so the copy is kept per network and redone only when one of its tensors was
// replaced, moved to other memory, changed in place (PyTorch's version counter) or viewed anew.
struct EngineCacheEntry {
  nb::object model_ref;                 // weak reference to the network
  std::vector<nb::object> tensors;      // held, so that their identity stays meaningful
  std::vector<TensorStamp> stamps;
  core::PredictorShape shape;
  std::shared_ptr<const core::BlockPredictor> engine;
};

std::vector<EngineCacheEntry>& engine_cache() {
  static auto* entries = new std::vector<EngineCacheEntry>();
  return *entries;
}
constexpr std::size_t kEngineCacheSize = 8;

// Whether `sizes` == the tuple of `expected`, as the host compares them; plain integers are
// compared without building that tuple.
bool same_sizes(nb::handle sizes, const std::vector<std::int64_t>& expected) {
  if (PyTuple_CheckExact(sizes.ptr()) &&
      PyTuple_GET_SIZE(sizes.ptr()) == static_cast<Py_ssize_t>(expected.size())) {
    bool plain = true, equal = true;
    for (std::size_t i = 0; plain && equal && i < expected.size(); ++i) {
      PyObject* size = PyTuple_GET_ITEM(sizes.ptr(), static_cast<Py_ssize_t>(i));
      int overflow = 0;
      plain = PyLong_CheckExact(size);
      equal = plain && PyLong_AsLongLongAndOverflow(size, &overflow) == expected[i] && !overflow;
    }
    if (plain) return equal;
  }
  return sizes.equal(host::as_tuple(nb::cast(expected)));
}

// The engine shape of `model` read from its own layers; nothing when they do not read as the
// block predictor's (the PyTorch path then reports in PyTorch's words).
std::optional<core::PredictorShape> shape_of(nb::handle model, std::vector<std::int64_t>& sizes) {
  std::vector<std::int64_t> hidden;
  std::int64_t input_dim = -1;
  nb::object context_width;
  try {
    nb::object context = model.attr("context");
    for (nb::handle head : model.attr("mu_heads"))
      sizes.push_back(nb::cast<std::int64_t>(head.attr("out_features")));
    for (nb::handle layer : model.attr("backbone")) {
      nb::object in_features = host::optional_attr(layer, "in_features");
      if (in_features.is_none()) continue;
      if (input_dim < 0) input_dim = nb::cast<std::int64_t>(in_features);
      hidden.push_back(nb::cast<std::int64_t>(layer.attr("out_features")));
    }
    if (input_dim < 0) input_dim = nb::cast<std::int64_t>(context.attr("in_features"));
    context_width = context.attr("out_features");
  } catch (const nb::python_error&) {
    return std::nullopt;
  } catch (const std::bad_cast&) {
    return std::nullopt;
  }
  return engine_shape(nb::int_(input_dim), host::as_tuple(nb::cast(hidden)),
                      host::as_tuple(nb::cast(sizes)), context_width);
}

}  // namespace

std::shared_ptr<const core::BlockPredictor> scoring_engine(nb::handle model,
                                                           nb::handle block_sizes) {
  auto& entries = engine_cache();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const EngineCacheEntry& e) { return e.model_ref().is_none(); }),
                entries.end());
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->model_ref().is(model)) continue;
    auto current = predictor_tensors(model, it->shape, false);
    bool fresh = current && current->size() == it->tensors.size();
    for (std::size_t i = 0; fresh && i < current->size(); ++i) {
      fresh = (*current)[i].is(it->tensors[i]) &&
              tensor_stamp((*current)[i], scores_read(i, current->size(), it->shape)).same_as(it->stamps[i]);
    }
    if (fresh && same_sizes(block_sizes, it->shape.block_sizes)) return it->engine;
    entries.erase(it);
    break;
  }
  std::vector<std::int64_t> sizes;
  auto shape = shape_of(model, sizes);
  if (!shape || !same_sizes(block_sizes, sizes)) return nullptr;
  auto tensors = predictor_tensors(model, *shape, false);
  if (!tensors) return nullptr;
  std::shared_ptr<const core::BlockPredictor> engine = engine_from(*tensors, *shape);
  if (!engine) return nullptr;
  EngineCacheEntry entry{nb::weakref(model), *tensors, {}, *shape, engine};
  for (std::size_t i = 0; i < tensors->size(); ++i)
    entry.stamps.push_back(tensor_stamp((*tensors)[i], scores_read(i, tensors->size(), *shape)));
  if (entries.size() >= kEngineCacheSize) entries.erase(entries.begin());
  entries.push_back(std::move(entry));
  return engine;
}

}  // namespace zeptrel::kelvane
