// Reading a PyTorch block predictor as the engine does, in one walk of its modules' own
// dictionaries: whether it computes what the engine computes, its shape, its parameter tensors,
// and the stamp that lets the next scoring call skip the walk.
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <typeinfo>

#include "host/py_objects.hpp"
#include "kelvane/predictor_reader.hpp"

namespace zeptrel::kelvane {

using host::key;
using host::truthy;

namespace {

#if PY_VERSION_HEX < 0x030C0000 && !defined(ZEPTREL_FULL_WALK)
std::uint64_t dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
std::uint64_t dict_version(PyObject*) { return 0; }
#endif

// One Linear layer's weight and bias, from its parameter registry, in state order; false when it
// does not hold exactly those two, both set.
bool take_linear(PyObject* params, std::vector<nb::object>& tensors) {
  if (!params || !PyDict_CheckExact(params) || PyDict_GET_SIZE(params) != 2) return false;
  PyObject* weight = PyDict_GetItem(params, key("weight"));
  PyObject* bias = PyDict_GetItem(params, key("bias"));
  if (!weight || !bias || weight == Py_None || bias == Py_None) return false;
  tensors.push_back(nb::borrow(weight));
  tensors.push_back(nb::borrow(bias));
  return true;
}

// A layer's size attribute (`in_features`, `out_features`) as its attribute dictionary holds it,
// or an invalid object.
nb::object layer_size(nb::handle attrs, const char* name) {
  PyObject* size = PyDict_GetItem(attrs.ptr(), key(name));
  return size ? nb::borrow(size) : nb::object();
}

}  // namespace

void StructureStamp::add_dict(nb::handle dict) {
  entries_.push_back(Entry{dict.ptr(), dict_version(dict.ptr())});
}

void StructureStamp::add_module(nb::handle module, nb::handle attrs) {
  entries_.push_back(Entry{module.ptr(), 0, Py_TYPE(module.ptr()), attrs.ptr()});
  add_dict(attrs);
}

bool StructureStamp::unchanged() const {
  if (!kVersionedDicts || entries_.empty()) return false;
  for (const Entry& e : entries_) {
    PyObject* object = e.object;
    if (!e.type) {
      if (dict_version(object) != e.version) return false;
      continue;
    }
    // The same type, and attributes still in the dictionary that was read (a module's
    // dictionary can be replaced as a whole).
    if (Py_TYPE(object) != e.type) return false;
    PyObject** attrs = _PyObject_GetDictPtr(object);
    if (!attrs || *attrs != e.attrs) return false;
  }
  return true;
}

std::optional<core::PredictorShape> engine_shape(nb::handle input_dim, nb::handle hidden,
                                                 nb::handle block_sizes, nb::handle context_dim) {
  // Any integer (a NumPy one from np.cumsum, say) through its __index__, as PyTorch's layers
  // take it, so that the engine choice does not depend on how a size is spelt; booleans keep
  // PyTorch's own handling.
  auto as_int64 = [](nb::handle value) -> std::optional<std::int64_t> {
    if (PyBool_Check(value.ptr())) return std::nullopt;
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
      // An ordinary failure means "not an integer"; a Ctrl-C raised in a Python __index__ stands.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object exact = nb::steal(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  };
  core::PredictorShape shape;
  auto take_all = [&](nb::handle values, std::vector<std::int64_t>& out) {
    if (!PyTuple_CheckExact(values.ptr())) return false;
    for (nb::handle v : values) {
      auto converted = as_int64(v);
      if (!converted) return false;
      out.push_back(*converted);
    }
    return true;
  };
  auto in = as_int64(input_dim), ctx = as_int64(context_dim);
  if (!in || !ctx || !take_all(hidden, shape.hidden) || !take_all(block_sizes, shape.block_sizes))
    return std::nullopt;
  shape.input_dim = *in;
  shape.context_dim = *ctx;
  try {
    core::validate(shape);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return shape;
}

std::size_t mean_path_tensor_count(const core::PredictorShape& shape) {
  return 2 * (shape.hidden.size() + 1 + shape.block_sizes.size());
}

std::optional<core::PredictorShape> PredictorReading::shape() const {
  if (!plain || !sizes_read) return std::nullopt;
  return engine_shape(nb::int_(input_dim), host::as_tuple(nb::cast(hidden)),
                      host::as_tuple(nb::cast(block_sizes)), context_dim);
}

PredictorReading read_block_predictor(nb::handle model, bool training, double dropout,
                                      StructureStamp* stamp) {
  PredictorReading reading;
  if (!Py_IS_TYPE(model.ptr(), reinterpret_cast<PyTypeObject*>(state.predictor_class)))
    return reading;
  // The module's own attributes, when it has exactly the type `type`, its mode is `training` and
  // it has no hooks and no forward of its own; an invalid object otherwise.
  auto plain = [&](nb::handle module, PyObject* type) -> nb::object {
    if (!Py_IS_TYPE(module.ptr(), reinterpret_cast<PyTypeObject*>(type))) return nb::object();
    PyObject* dict = PyObject_GenericGetDict(module.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    nb::object attrs = nb::steal(dict);
    PyObject* mode = PyDict_GetItem(dict, key("training"));
    if (!mode || mode != (training ? Py_True : Py_False) || PyDict_GetItem(dict, key("forward")))
      return nb::object();
    if (stamp) stamp->add_module(module, attrs);
    for (const char* hooks :
         {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks"}) {
      PyObject* registered = PyDict_GetItem(dict, key(hooks));
      // Hooks live in dictionaries (ordered ones): a stamp can watch those for new entries.
      if (!registered || truthy(registered) || (stamp && !PyDict_Check(registered)))
        return nb::object();
      if (stamp) stamp->add_dict(registered);
    }
    return attrs;
  };
  auto children = [stamp](nb::handle attrs) -> nb::object {
    PyObject* modules = PyDict_GetItem(attrs.ptr(), key("_modules"));
    if (!modules || !PyDict_CheckExact(modules)) return nb::object();
    if (stamp) stamp->add_dict(modules);
    return nb::borrow(modules);
  };
  auto child = [&](nb::handle modules, const char* name, PyObject* type) -> nb::object {
    PyObject* module = PyDict_GetItem(modules.ptr(), key(name));
    return module ? plain(module, type) : nb::object();
  };
  // A module's parameter registry, recorded in the stamp when it is a plain dictionary.
  auto parameters = [stamp](nb::handle attrs) -> PyObject* {
    PyObject* params = PyDict_GetItem(attrs.ptr(), key("_parameters"));
    if (stamp && params && PyDict_CheckExact(params)) stamp->add_dict(params);
    return params;
  };
  // The tensors in state order (the context layer's go after the trunk's), and the layers' sizes;
  // a layer without both tensors leaves the tensors unread, a size that is missing or not an
  // integer the shape.
  std::vector<nb::object> tensors, context_tensors;
  bool tensors_read = true, sizes_read = true;
  std::vector<std::int64_t>& hidden = reading.hidden;
  std::vector<std::int64_t>& block_sizes = reading.block_sizes;
  std::int64_t& input_dim = reading.input_dim;  // the first trunk layer's, else the context's
  auto int_size = [&](nb::handle attrs, const char* name) -> std::int64_t {
    nb::object size = layer_size(attrs, name);
    try {
      if (size.is_valid() && !size.is_none()) return nb::cast<std::int64_t>(size);
    } catch (const std::bad_cast&) {
    }
    sizes_read = false;
    return -1;
  };

  nb::object attrs = plain(model, state.predictor_class);
  nb::object modules = attrs.is_valid() ? children(attrs) : nb::object();
  if (!modules.is_valid()) return reading;
  nb::object backbone = child(modules, "backbone", state.sequential);
  nb::object trunk = backbone.is_valid() ? children(backbone) : nb::object();
  nb::object context = trunk.is_valid() ? child(modules, "context", state.linear) : nb::object();
  if (!context.is_valid()) return reading;
  tensors_read = take_linear(parameters(context), context_tensors);
  const bool dropout_layers = training && dropout > 0.0;
  // 0: a Linear or the end; 1: the ReLU after a Linear; 2: what follows that ReLU
  int stage = 0;
  for (auto [name, layer] : nb::borrow<nb::dict>(trunk)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(layer.ptr()));
    if (type == state.linear && stage != 1 && !(dropout_layers && stage == 2))
      stage = 1;
    else if (type == state.relu && stage == 1)
      stage = 2;
    else if (type == state.dropout && stage == 2 && (!training || dropout_layers))
      stage = 0;
    else
      return reading;
    nb::object layer_attrs = plain(layer, type);
    if (!layer_attrs.is_valid()) return reading;
    if (type == state.dropout && training &&
        !nb::borrow(layer_attrs).attr("get")("p").equal(nb::float_(dropout)))
      return reading;
    PyObject* params = parameters(layer_attrs);
    // A stamp watches every registry: a rectifier's or dropout's must stay empty.
    if (stamp && (!params || !PyDict_CheckExact(params))) return reading;
    if (type != state.linear) {
      if (!params || !PyDict_CheckExact(params) || PyDict_GET_SIZE(params) != 0)
        tensors_read = false;
      continue;
    }
    tensors_read = take_linear(params, tensors) && tensors_read;
    nb::object in_features = layer_size(layer_attrs, "in_features");
    if (!in_features.is_valid() || in_features.is_none())
      sizes_read = false;
    else if (input_dim < 0)
      input_dim = int_size(layer_attrs, "in_features");
    hidden.push_back(int_size(layer_attrs, "out_features"));
  }
  if (stage == 1 || (dropout_layers && stage == 2)) return reading;
  tensors.insert(tensors.end(), context_tensors.begin(), context_tensors.end());
  Py_ssize_t heads_per_list = -1;
  for (const char* heads : {"mu_heads", "log_var_heads"}) {
    nb::object list = child(modules, heads, state.module_list);
    nb::object entries = list.is_valid() ? children(list) : nb::object();
    if (!entries.is_valid()) return reading;
    const bool means = heads_per_list < 0;
    if (!means && PyDict_GET_SIZE(entries.ptr()) != heads_per_list) tensors_read = false;
    heads_per_list = PyDict_GET_SIZE(entries.ptr());
    for (auto [name, head] : nb::borrow<nb::dict>(entries)) {
      nb::object head_attrs = plain(head, state.linear);
      if (!head_attrs.is_valid()) return reading;
      tensors_read = take_linear(parameters(head_attrs), tensors) && tensors_read;
      if (means) block_sizes.push_back(int_size(head_attrs, "out_features"));
    }
  }
  reading.plain = true;
  if (tensors_read) reading.tensors = std::move(tensors);
  if (input_dim < 0) input_dim = int_size(context, "in_features");
  reading.context_dim = layer_size(context, "out_features");
  reading.sizes_read = sizes_read && reading.context_dim.is_valid();
  return reading;
}

}  // namespace zeptrel::kelvane
