// zeptrel.core.kelvane: the association monitor.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/native_function.hpp"
#include "zeptrel/core/block_layout.hpp"
#include "zeptrel/core/early_stopping.hpp"
#include "zeptrel/core/predictor.hpp"
#include "zeptrel/core/scoring.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using zeptrel::host::CallArgs;
using zeptrel::host::Param;

namespace {

constexpr const char* kModule = "zeptrel.core.kelvane";

// Objects the module binds when it loads; they live as long as the process.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* np = nullptr;
  PyObject* torch = nullptr;
  PyObject* nn = nullptr;
  PyObject* normalize_blocks = nullptr;  // the monitor's own _normalize_blocks
  // What the native engine reproduces: the block predictor class with its own forward and call,
  // PyTorch's layer classes, and the module that holds PyTorch's global hooks.
  PyObject* predictor_class = nullptr;
  PyObject* predictor_forward = nullptr;
  PyObject* module_call = nullptr;
  PyObject* linear = nullptr;
  PyObject* relu = nullptr;
  PyObject* dropout = nullptr;
  PyObject* sequential = nullptr;
  PyObject* module_list = nullptr;
  PyObject* hooks_module = nullptr;
  PyObject* tensor = nullptr;     // torch.Tensor
  PyObject* parameter = nullptr;  // torch.nn.Parameter
  // torch._C's queries for active function and dispatch modes (null when this PyTorch lacks one)
  PyObject* function_mode_enabled = nullptr;
  PyObject* dispatch_stack_length = nullptr;
};
ModuleState state;

nb::handle np() { return state.np; }

// The host's truth value of `value`.
bool truthy(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}
nb::handle torch() { return state.torch; }
nb::object module_attr(const char* name) { return nb::handle(state.module).attr(name); }

// The interned string for the literal `text`, made once: lookups that run on every scoring call
// then hash a pointer instead of building a string.
PyObject* key(const char* text) {
  static auto* keys = new std::unordered_map<const char*, PyObject*>();
  auto [it, inserted] = keys->try_emplace(text, nullptr);
  if (inserted) {
    it->second = PyUnicode_InternFromString(text);
    if (!it->second) {
      keys->erase(it);
      throw nb::python_error();
    }
  }
  return it->second;
}

// getattr(value, name, None), without raising for a missing attribute.
nb::object optional_attr(nb::handle value, const char* name) {
  PyObject* result = PyObject_GetAttr(value.ptr(), key(name));
  if (result) return nb::steal(result);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// list(value) and tuple(value) as the host spells them.
nb::list as_list(nb::handle value) {
  PyObject* list = PySequence_List(value.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

nb::tuple as_tuple(nb::handle value) {
  PyObject* tuple = PySequence_Tuple(value.ptr());
  if (!tuple) throw nb::python_error();
  return nb::steal<nb::tuple>(tuple);
}

// ---------------------------------------------------------------------------------------------
// Block layout

nb::object default_block_sizes(const CallArgs& a) {
  const std::int64_t z_dim = zeptrel::host::to_int64(a[0], "z_dim");
  nb::list sizes;
  for (std::int64_t size : zeptrel::core::default_block_sizes(z_dim)) sizes.append(size);
  return as_tuple(sizes);
}

// The (start, end) column ranges of `block_sizes`, read once; None or () means no blocks.
std::vector<std::pair<nb::int_, nb::int_>> column_ranges(nb::handle block_sizes) {
  std::vector<std::pair<nb::int_, nb::int_>> ranges;
  if (block_sizes.is_none()) return ranges;
  nb::int_ start(0);
  for (nb::handle size : block_sizes) {
    PyObject* width = PyNumber_Long(size.ptr());
    if (!width) throw nb::python_error();
    PyObject* end = PyNumber_Add(start.ptr(), width);
    Py_DECREF(width);
    if (!end) throw nb::python_error();
    nb::int_ end_int = nb::steal<nb::int_>(end);
    ranges.emplace_back(start, end_int);
    start = end_int;
  }
  return ranges;
}

// Iterator returned by _iter_slices: like a generator, it reads `block_sizes` only when
// iteration begins.
struct SliceIterator {
  nb::object monitor;
  bool started = false;
  std::size_t next = 0;
  std::vector<std::pair<nb::int_, nb::int_>> ranges;

  nb::tuple advance() {
    if (!started) {
      ranges = column_ranges(monitor.attr("block_sizes"));
      started = true;
      monitor = nb::none();
    }
    if (next >= ranges.size()) throw nb::stop_iteration();
    const auto& range = ranges[next++];
    return nb::make_tuple(range.first, range.second);
  }
};

nb::object iter_slices(const CallArgs& a) {
  return nb::cast(SliceIterator{nb::borrow(a[0])});
}

nb::object normalize_blocks(const CallArgs& a) {
  nb::handle self = a[0], Z = a[1];
  nb::object z_means = self.attr("z_means"), z_scales = self.attr("z_scales");
  nb::object float32 = np().attr("float32");
  nb::list normed;
  std::size_t idx = 0;
  for (const auto& [start, end] : column_ranges(self.attr("block_sizes"))) {
    nb::object z_block = Z[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                          nb::slice(start, end, nb::none()))];
    nb::object mean = z_means[nb::int_(idx)];
    nb::object scale = z_scales[nb::int_(idx)];
    normed.append(((z_block - mean) / scale).attr("astype")(float32));
    ++idx;
  }
  return normed;
}

// ---------------------------------------------------------------------------------------------
// Configuration and device

nb::object resolve_device(nb::handle device) {
  nb::str text = zeptrel::host::exact_str(device, "device");
  nb::object requested = text.attr("strip")().attr("lower")();
  nb::object torch_device = torch().attr("device");
  if (nb::cast<bool>(requested.attr("startswith")("cuda")) &&
      nb::cast<bool>(torch().attr("cuda").attr("is_available")()))
    return torch_device(text);
  return torch_device("cpu");
}

nb::object resolve_device_method(const CallArgs& a) { return resolve_device(a[0]); }

nb::object set_device(const CallArgs& a) {
  nb::handle self = a[0];
  zeptrel::host::exact_str(a[1], "device");
  self.attr("device") = a[1];
  nb::object torch_device = resolve_device(a[1]);
  self.attr("_torch_device") = torch_device;
  nb::object model = self.attr("_model");
  if (!model.is_none()) self.attr("_model") = model.attr("to")(torch_device);
  return nb::borrow(self);
}

nb::object monitor_init(const CallArgs& a) {
  namespace host = zeptrel::host;
  nb::handle self = a[0];
  // Every argument is checked and converted before the first attribute is set.
  nb::tuple hidden = host::exact_tuple(a[1], "hidden");
  nb::int_ context_dim = host::to_int(a[2], "context_dim");
  nb::int_ epochs = host::to_int(a[3], "epochs");
  nb::int_ batch_size = host::to_int(a[4], "batch_size");
  nb::float_ lr = host::to_float(a[5], "lr");
  nb::float_ weight_decay = host::to_float(a[6], "weight_decay");
  nb::float_ dropout = host::to_float(a[7], "dropout");
  nb::float_ tau_quantile = host::to_float(a[8], "tau_quantile");
  nb::int_ random_state = host::to_int(a[9], "random_state");
  nb::int_ patience = host::to_int(a[10], "patience");
  nb::str device = host::exact_str(a[11], "device");
  nb::object block_sizes = a[12].is_none() ? nb::object(nb::none())
                                           : nb::object(host::exact_tuple(a[12], "block_sizes"));

  self.attr("hidden") = hidden;
  self.attr("context_dim") = context_dim;
  self.attr("epochs") = epochs;
  self.attr("batch_size") = batch_size;
  self.attr("lr") = lr;
  self.attr("weight_decay") = weight_decay;
  self.attr("dropout") = dropout;
  self.attr("tau_quantile") = tau_quantile;
  self.attr("random_state") = random_state;
  self.attr("patience") = patience;
  self.attr("device") = device;
  self.attr("block_sizes") = block_sizes;
  for (const char* name : {"tau", "s_dim", "z_dim", "input_dim"}) self.attr(name) = nb::none();
  self.attr("s_engineer") = module_attr("NeuralFeatureEngineer")();
  self.attr("z_means") = nb::list();
  self.attr("z_scales") = nb::list();
  self.attr("_model") = nb::none();
  self.attr("inv_cov") = nb::none();
  self.attr("_torch_device") = resolve_device(device);
  return nb::none();
}


// ---------------------------------------------------------------------------------------------
// Scoped PyTorch settings that must be undone on every exit, an exception included.

// Gradient recording off for the calling thread, restored on exit.
class NoGrad {
 public:
  NoGrad() : previous_(nb::cast<bool>(torch().attr("is_grad_enabled")())) {
    torch().attr("set_grad_enabled")(false);
  }
  ~NoGrad() {
    nb::error_scope keep_pending_error;
    PyObject* result = PyObject_CallMethod(state.torch, "set_grad_enabled", "O",
                                           previous_ ? Py_True : Py_False);
    if (result) Py_DECREF(result);
    else PyErr_Clear();
  }
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  bool previous_;
};

// ---------------------------------------------------------------------------------------------
// The block predictor network

nb::object predictor_init(const CallArgs& a) {
  namespace host = zeptrel::host;
  nb::handle self = a[0];
  nb::int_ input_dim = host::to_int(a[1], "input_dim");
  nb::tuple hidden = host::exact_tuple(a[2], "hidden");
  nb::tuple block_sizes = host::exact_tuple(a[3], "block_sizes");
  nb::int_ context_dim = host::to_int(a[4], "context_dim");
  const double dropout = host::to_double(a[5], "dropout");

  nb::handle nn = state.nn;
  nn.attr("Module").attr("__init__")(self);
  nb::list layers;
  nb::object prev = input_dim;
  for (nb::handle width : hidden) {
    layers.append(nn.attr("Linear")(prev, width));
    layers.append(nn.attr("ReLU")());
    if (dropout > 0.0) layers.append(nn.attr("Dropout")(dropout));
    prev = nb::borrow(width);
  }
  self.attr("backbone") = nn.attr("Sequential")(*layers);
  self.attr("context") = nn.attr("Linear")(prev, context_dim);
  for (const char* heads : {"mu_heads", "log_var_heads"}) {
    nb::list list;
    for (nb::handle block : block_sizes) list.append(nn.attr("Linear")(context_dim, block));
    self.attr(heads) = nn.attr("ModuleList")(list);
  }
  return nb::none();
}

nb::object predictor_forward(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object h = self.attr("backbone")(a[1]);
  nb::object ctx = torch().attr("relu")(self.attr("context")(h));
  nb::list mus, log_vars;
  nb::object clamp = torch().attr("clamp");
  nb::iterator log_var_heads = nb::iter(self.attr("log_var_heads"));
  for (nb::handle mu_head : self.attr("mu_heads")) {
    if (log_var_heads == nb::iterator::sentinel()) break;
    nb::handle log_var_head = *log_var_heads;
    mus.append(mu_head(ctx));
    log_vars.append(clamp(log_var_head(ctx), "min"_a = -4.0, "max"_a = 4.0));
    ++log_var_heads;
  }
  return nb::make_tuple(ctx, mus, log_vars);
}

// Unpacks the network's (ctx, mus, log_vars) triple, refusing anything else as unpacking would.
std::pair<nb::object, nb::object> means_and_log_vars(nb::handle result) {
  nb::tuple triple = as_tuple(result);
  if (nb::len(triple) != 3)
    zeptrel::host::raise(PyExc_ValueError, "expected 3 values to unpack from the network, got %zd",
                         static_cast<Py_ssize_t>(nb::len(triple)));
  return {triple[1], triple[2]};
}

// Block residuals (standardised block minus predicted mean), brought to the host and joined.
nb::object joined_residuals(nb::handle z_tensors, nb::handle mus) {
  nb::list residuals;
  nb::iterator predicted = nb::iter(mus);
  for (nb::handle z : z_tensors) {
    if (predicted == nb::iterator::sentinel()) break;
    residuals.append((z - *predicted).attr("cpu")().attr("numpy")());
    ++predicted;
  }
  return np().attr("concatenate")(residuals, "axis"_a = 1);
}

nb::list tensors_on(nb::handle arrays, nb::handle device) {
  nb::list tensors;
  nb::object from_numpy = torch().attr("from_numpy");
  for (nb::handle array : arrays) tensors.append(from_numpy(array).attr("to")(device));
  return tensors;
}


// ---------------------------------------------------------------------------------------------
// Native CPU engine: the same training loop and scoring as above, in the C++ core.

// The monitor takes the native engine on the CPU unless its private switch says otherwise.
bool native_engine_requested(nb::handle self) {
  nb::object device_type = optional_attr(self.attr("_torch_device"), "type");
  if (!nb::str("cpu").equal(device_type)) return false;
  nb::object flag = optional_attr(self, "_use_native_engine");
  return flag.is_none() || truthy(flag);
}

// Whether calling `model` computes exactly what the engine computes: the block predictor's own
// class, forward and call; PyTorch's own layer classes in their places (each trunk layer a Linear
// and a ReLU, then a Dropout of rate `dropout` when training with a positive rate, any Dropout
// when not training); every module in the given mode; no hook anywhere, on a module or global;
// and no PyTorch function or dispatch mode active. Any other network runs on the PyTorch path,
// which calls whatever it holds.
bool runs_as_engine(nb::handle model, bool training, double dropout) {
  // A function or dispatch mode sees, and may change, every PyTorch operation of the network's
  // forward, and every tensor query the engine relies on (shapes, addresses).
  if (!state.function_mode_enabled || !state.dispatch_stack_length ||
      truthy(nb::handle(state.function_mode_enabled)()) ||
      nb::cast<std::int64_t>(nb::handle(state.dispatch_stack_length)()) != 0)
    return false;
  for (const char* name : {"_global_forward_hooks", "_global_forward_pre_hooks",
                           "_global_backward_hooks", "_global_backward_pre_hooks"}) {
    nb::object hooks = optional_attr(state.hooks_module, name);
    if (!hooks.is_none() && truthy(hooks)) return false;
  }
  nb::handle cls = state.predictor_class;
  if (!Py_IS_TYPE(model.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) ||
      !cls.attr(key("forward")).is(state.predictor_forward) ||
      !cls.attr(key("__call__")).is(state.module_call))
    return false;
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
    for (const char* hooks : {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks",
                              "_backward_pre_hooks"}) {
      PyObject* registered = PyDict_GetItem(dict, key(hooks));
      if (!registered || truthy(registered)) return nb::object();
    }
    return attrs;
  };
  auto children = [](nb::handle attrs) -> nb::object {
    PyObject* modules = PyDict_GetItem(attrs.ptr(), key("_modules"));
    return modules && PyDict_CheckExact(modules) ? nb::borrow(modules) : nb::object();
  };
  auto child = [&](nb::handle modules, const char* name, PyObject* type) -> nb::object {
    PyObject* module = PyDict_GetItem(modules.ptr(), key(name));
    return module ? plain(module, type) : nb::object();
  };
  nb::object attrs = plain(model, state.predictor_class);
  nb::object modules = attrs.is_valid() ? children(attrs) : nb::object();
  if (!modules.is_valid()) return false;
  nb::object backbone = child(modules, "backbone", state.sequential);
  nb::object trunk = backbone.is_valid() ? children(backbone) : nb::object();
  if (!trunk.is_valid() || !child(modules, "context", state.linear).is_valid()) return false;
  const bool dropout_layers = training && dropout > 0.0;
  // 0: a Linear or the end; 1: the ReLU after a Linear; 2: what follows that ReLU
  int stage = 0;
  for (auto [name, layer] : nb::borrow<nb::dict>(trunk)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(layer.ptr()));
    if (type == state.linear && stage != 1 && !(dropout_layers && stage == 2)) stage = 1;
    else if (type == state.relu && stage == 1) stage = 2;
    else if (type == state.dropout && stage == 2 && (!training || dropout_layers)) stage = 0;
    else return false;
    nb::object layer_attrs = plain(layer, type);
    if (!layer_attrs.is_valid()) return false;
    if (type == state.dropout && training &&
        !nb::borrow(layer_attrs).attr("get")("p").equal(nb::float_(dropout)))
      return false;
  }
  if (stage == 1 || (dropout_layers && stage == 2)) return false;
  for (const char* heads : {"mu_heads", "log_var_heads"}) {
    nb::object list = child(modules, heads, state.module_list);
    nb::object entries = list.is_valid() ? children(list) : nb::object();
    if (!entries.is_valid()) return false;
    for (auto [name, head] : nb::borrow<nb::dict>(entries))
      if (!plain(head, state.linear).is_valid()) return false;
  }
  return true;
}

// The network shape as the engine reads it, or nothing when some size is not a plain 64-bit
// integer (those configurations keep PyTorch's own behaviour and errors).
std::optional<zeptrel::core::PredictorShape> engine_shape(nb::handle input_dim, nb::handle hidden,
                                                          nb::handle block_sizes,
                                                          nb::handle context_dim) {
  auto as_int64 = [](nb::handle value) -> std::optional<std::int64_t> {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  };
  zeptrel::core::PredictorShape shape;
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
    zeptrel::core::validate(shape);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return shape;
}

// The parameter tensors of a block predictor in state order, found through the module's own
// registries; nothing when the module does not have the structure `shape` describes. With
// `means_only`, the log-variance heads (which scoring never reads) are left out.
std::optional<std::vector<nb::object>> predictor_tensors(nb::handle model,
                                                         const zeptrel::core::PredictorShape& shape,
                                                         bool means_only) {
  auto registry = [](nb::handle module, PyObject* name) -> nb::object {
    PyObject* dict = PyObject_GenericGetDict(module.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    nb::object owned = nb::steal(dict);
    PyObject* entry = PyDict_GetItem(dict, name);
    return entry && PyDict_CheckExact(entry) ? nb::borrow(entry) : nb::object();
  };
  std::vector<nb::object> tensors;
  auto take_linear = [&](nb::handle module) {
    nb::object params = registry(module, key("_parameters"));
    if (!params.is_valid() || PyDict_GET_SIZE(params.ptr()) != 2) return false;
    PyObject* weight = PyDict_GetItem(params.ptr(), key("weight"));
    PyObject* bias = PyDict_GetItem(params.ptr(), key("bias"));
    if (!weight || !bias || weight == Py_None || bias == Py_None) return false;
    tensors.push_back(nb::borrow(weight));
    tensors.push_back(nb::borrow(bias));
    return true;
  };
  nb::object modules = registry(model, key("_modules"));
  if (!modules.is_valid()) return std::nullopt;
  auto child = [&](PyObject* name) -> nb::object {
    PyObject* module = PyDict_GetItem(modules.ptr(), name);
    return module ? nb::borrow(module) : nb::object();
  };
  nb::object backbone = child(key("backbone")), context = child(key("context"));
  nb::object mu_heads = child(key("mu_heads")), log_var_heads = child(key("log_var_heads"));
  if (!backbone.is_valid() || !context.is_valid() || !mu_heads.is_valid() || !log_var_heads.is_valid())
    return std::nullopt;
  nb::object trunk = registry(backbone, key("_modules"));
  if (!trunk.is_valid()) return std::nullopt;
  std::size_t linear_layers = 0;
  for (auto [name, layer] : nb::borrow<nb::dict>(trunk)) {
    nb::object params = registry(layer, key("_parameters"));
    if (!params.is_valid()) return std::nullopt;
    if (PyDict_GET_SIZE(params.ptr()) == 0) continue;  // rectifier and dropout layers
    if (!take_linear(layer)) return std::nullopt;
    ++linear_layers;
  }
  if (linear_layers != shape.hidden.size() || !take_linear(context)) return std::nullopt;
  std::vector<nb::handle> head_lists{mu_heads};
  if (!means_only) head_lists.push_back(log_var_heads);
  for (nb::handle heads : head_lists) {
    nb::object entries = registry(heads, key("_modules"));
    if (!entries.is_valid() || PyDict_GET_SIZE(entries.ptr()) !=
                                   static_cast<Py_ssize_t>(shape.block_sizes.size()))
      return std::nullopt;
    for (auto [name, head] : nb::borrow<nb::dict>(entries))
      if (!take_linear(head)) return std::nullopt;
  }
  return tensors;
}

// Raw float32 memory of a CPU tensor of the given shape, after every check that makes reading
// it safe; nothing otherwise.
const float* tensor_memory(nb::handle tensor, const zeptrel::core::TensorShape& expected) {
  nb::handle t = torch();
  // A subclass may report a shape or an address that is not that of its memory.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tensor.ptr()));
  if (type != state.tensor && type != state.parameter) return nullptr;
  if (!tensor.attr("layout").is(t.attr("strided"))) return nullptr;
  if (!tensor.attr("dtype").is(t.attr("float32"))) return nullptr;
  if (!nb::str("cpu").equal(tensor.attr("device").attr("type"))) return nullptr;
  if (!truthy(tensor.attr("is_contiguous")())) return nullptr;
  nb::object shape = tensor.attr("shape");
  const bool vector = expected.cols == 0;
  if (nb::len(shape) != (vector ? 1u : 2u)) return nullptr;
  if (nb::cast<std::int64_t>(shape[0]) != expected.rows) return nullptr;
  if (!vector && nb::cast<std::int64_t>(shape[1]) != expected.cols) return nullptr;
  if (expected.numel() == 0) return nullptr;
  // The storage can be resized under a tensor, which keeps its shape.
  const auto offset = nb::cast<std::int64_t>(tensor.attr("storage_offset")());
  const auto floats = nb::cast<std::int64_t>(tensor.attr("untyped_storage")().attr("nbytes")()) /
                      static_cast<std::int64_t>(sizeof(float));
  if (offset < 0 || offset > floats || floats - offset < expected.numel()) return nullptr;
  return reinterpret_cast<const float*>(nb::cast<std::uintptr_t>(tensor.attr("data_ptr")()));
}

// Copies the given tensors (state order) into a new engine network; nothing if any is unfit.
std::unique_ptr<zeptrel::core::BlockPredictor> engine_from(const std::vector<nb::object>& tensors,
                                                           const zeptrel::core::PredictorShape& shape) {
  auto engine = std::make_unique<zeptrel::core::BlockPredictor>(shape);
  const auto& shapes = engine->tensor_shapes();
  if (tensors.size() > shapes.size()) return nullptr;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const float* data = tensor_memory(tensors[i], shapes[i]);
    if (!data) return nullptr;
    engine->set_tensor(i, data);
  }
  return engine;
}

// Writes the engine's parameters into the module's own tensors, through PyTorch so that their
// version counters see the change.
void write_parameters(const zeptrel::core::BlockPredictor& engine,
                      const std::vector<nb::object>& tensors) {
  NoGrad no_grad;
  const auto& shapes = engine.tensor_shapes();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    float* data = nullptr;
    nb::object values = zeptrel::host::new_float32_matrix(1, shapes[i].numel(), &data);
    engine.get_tensor(i, data);
    tensors[i].attr("copy_")(
        torch().attr("from_numpy")(values).attr("reshape")(tensors[i].attr("shape")));
  }
}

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
  auto checked = [](PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
  };
  PyObject* t = tensor.ptr();
  TensorStamp stamp;
  stamp.full = full;
  stamp.shape = checked(PyObject_GetAttr(t, key("shape")));
  if (!full) return stamp;
  stamp.version = nb::cast<std::int64_t>(checked(PyObject_GetAttr(t, key("_version"))));
  stamp.address = nb::cast<std::uintptr_t>(checked(PyObject_CallMethodNoArgs(t, key("data_ptr"))));
  stamp.contiguous = truthy(checked(PyObject_CallMethodNoArgs(t, key("is_contiguous"))));
  stamp.dtype = checked(PyObject_GetAttr(t, key("dtype")));
  return stamp;
}

// Tensors in state order end with the log-variance heads' weight and bias, one pair per block.
bool scores_read(std::size_t i, std::size_t count, const zeptrel::core::PredictorShape& shape) {
  return i + 2 * shape.block_sizes.size() < count;
}

// Scoring reads the current weights of `_model` on every call. Copying them into the engine is
// what costs, so the copy is kept per network and redone only when one of its tensors was
// replaced, moved to other memory, changed in place (PyTorch's version counter) or viewed anew.
struct EngineCacheEntry {
  nb::object model_ref;                 // weak reference to the network
  std::vector<nb::object> tensors;      // held, so that their identity stays meaningful
  std::vector<TensorStamp> stamps;
  zeptrel::core::PredictorShape shape;
  std::shared_ptr<const zeptrel::core::BlockPredictor> engine;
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
  return sizes.equal(as_tuple(nb::cast(expected)));
}

// The engine network for scoring with `model`, or null when the native path cannot read it.
std::shared_ptr<const zeptrel::core::BlockPredictor> scoring_engine(nb::handle model,
                                                                    nb::handle block_sizes) {
  if (!runs_as_engine(model, false, 0.0)) return nullptr;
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
  // Rebuild from the module: its shape comes from its own layers. A module whose layers do not
  // read as the block predictor's takes the PyTorch path, which reports in PyTorch's words.
  std::vector<std::int64_t> sizes, hidden;
  std::int64_t input_dim = -1;
  nb::object context_width;
  try {
    nb::object context = model.attr("context");
    for (nb::handle head : model.attr("mu_heads"))
      sizes.push_back(nb::cast<std::int64_t>(head.attr("out_features")));
    for (nb::handle layer : model.attr("backbone")) {
      nb::object in_features = optional_attr(layer, "in_features");
      if (in_features.is_none()) continue;
      if (input_dim < 0) input_dim = nb::cast<std::int64_t>(in_features);
      hidden.push_back(nb::cast<std::int64_t>(layer.attr("out_features")));
    }
    if (input_dim < 0) input_dim = nb::cast<std::int64_t>(context.attr("in_features"));
    context_width = context.attr("out_features");
  } catch (const nb::python_error&) {
    return nullptr;
  } catch (const std::bad_cast&) {
    return nullptr;
  }
  auto shape = engine_shape(nb::int_(input_dim), as_tuple(nb::cast(hidden)), as_tuple(nb::cast(sizes)),
                            context_width);
  if (!shape || !same_sizes(block_sizes, sizes)) return nullptr;
  auto tensors = predictor_tensors(model, *shape, false);
  if (!tensors) return nullptr;
  std::shared_ptr<const zeptrel::core::BlockPredictor> engine = engine_from(*tensors, *shape);
  if (!engine) return nullptr;
  EngineCacheEntry entry{nb::weakref(model), *tensors, {}, *shape, engine};
  for (std::size_t i = 0; i < tensors->size(); ++i)
    entry.stamps.push_back(tensor_stamp((*tensors)[i], scores_read(i, tensors->size(), *shape)));
  if (entries.size() >= kEngineCacheSize) entries.erase(entries.begin());
  entries.push_back(std::move(entry));
  return engine;
}

// The shape of `value` when it is a NumPy float32 array of rank `ndim`: the form in which the
// engine's float32 arithmetic is exactly what NumPy does with it. With `c_contiguous`, also in C
// order, as torch.from_numpy takes an array without complaint (it refuses negative strides, for
// one). Other values take the PyTorch path, which treats them the way those libraries do.
std::optional<std::vector<std::int64_t>> float32_array_shape(nb::handle value, std::size_t ndim,
                                                             bool c_contiguous) {
  nb::object ndarray = np().attr(key("ndarray"));
  if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) return std::nullopt;
  if (!value.attr(key("dtype")).equal(np().attr(key("float32")))) return std::nullopt;
  if (c_contiguous && !truthy(value.attr(key("flags")).attr(key("c_contiguous")))) return std::nullopt;
  nb::tuple shape = value.attr(key("shape"));
  if (nb::len(shape) != ndim) return std::nullopt;
  std::vector<std::int64_t> sizes;
  for (nb::handle size : shape) sizes.push_back(nb::cast<std::int64_t>(size));
  return sizes;
}

// The block's statistics joined onto `out`, or false when `value` is not a float32 vector of
// exactly `width` entries (the PyTorch path then computes with it, or reports it, as NumPy does).
bool append_statistics(nb::handle value, std::int64_t width, std::vector<float>& out) {
  const float* data = zeptrel::host::exact_float32_vector(value, width);
  if (!data) return false;
  out.insert(out.end(), data, data + width);
  return true;
}

// Whether `self._normalize_blocks` is the monitor's own method, whose work the native path does
// itself; a replaced one takes the PyTorch path, which calls it.
bool own_normalize_blocks(nb::handle self) {
  nb::object method = self.attr("_normalize_blocks");
  return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(method.ptr()) == state.normalize_blocks;
}

// Native score_batch from the engineered context; nothing when this monitor's state or the
// engineer's result needs the PyTorch path.
std::optional<nb::object> score_batch_native(nb::handle self, nb::handle S_eng, nb::handle Z_in) {
  namespace host = zeptrel::host;
  if (!own_normalize_blocks(self) || !float32_array_shape(S_eng, 2, true)) return std::nullopt;
  nb::object block_sizes = self.attr("block_sizes");
  if (!PyTuple_CheckExact(block_sizes.ptr())) return std::nullopt;
  auto engine = scoring_engine(self.attr("_model"), block_sizes);
  if (!engine) return std::nullopt;
  const auto& shape = engine->shape();
  const std::int64_t z_dim = shape.z_dim();

  nb::object z_means = self.attr("z_means"), z_scales = self.attr("z_scales");
  if (!PyList_CheckExact(z_means.ptr()) || !PyList_CheckExact(z_scales.ptr()) ||
      nb::len(z_means) < shape.block_sizes.size() || nb::len(z_scales) < shape.block_sizes.size())
    return std::nullopt;
  std::vector<float> mean, scale;
  for (std::size_t b = 0; b < shape.block_sizes.size(); ++b)
    if (!append_statistics(z_means[b], shape.block_sizes[b], mean) ||
        !append_statistics(z_scales[b], shape.block_sizes[b], scale))
      return std::nullopt;
  std::vector<double> inv_cov;
  if (!host::copy_float64_matrix(self.attr("inv_cov"), z_dim, z_dim, inv_cov)) return std::nullopt;

  const host::MatrixView x = host::float32_matrix(S_eng, "score_batch (engineered context)");
  nb::object Z = host::asarray_float32(Z_in);
  host::MatrixView z = host::float32_matrix(Z, "score_batch (activations)");
  if (x.cols != shape.input_dim)
    host::raise(PyExc_ValueError, "score_batch: the engineered context has %lld columns, the network reads %lld",
                static_cast<long long>(x.cols), static_cast<long long>(shape.input_dim));
  if (z.rows != x.rows)
    host::raise(PyExc_ValueError, "score_batch: S has %lld rows but Z has %lld",
                static_cast<long long>(x.rows), static_cast<long long>(z.rows));
  if (z.cols < z_dim)
    host::raise(PyExc_ValueError, "score_batch: Z has %lld columns, the block layout needs %lld",
                static_cast<long long>(z.cols), static_cast<long long>(z_dim));
  if (z.cols > z_dim)  // columns past the last block are not read
    z = host::float32_matrix(z.owner[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                    nb::slice(nb::none(), nb::int_(z_dim), nb::none()))],
                             "score_batch (activations)");
  double* out = nullptr;
  nb::object scores = host::new_float64_vector(x.rows, &out);
  {
    nb::gil_scoped_release released;
    zeptrel::core::score_rows(*engine, x.data, z.data, mean.data(), scale.data(), x.rows, inv_cov.data(), out);
  }
  return scores;
}

// Whether the native trainer may read the engineered context and the standardised blocks as raw
// rows: one row per sample in both, every block exactly as wide as the layout. Row counts that
// differ, or an engineer or _normalize_blocks that returns something else, train on the PyTorch
// path, which handles or reports them as PyTorch does.
bool native_training_inputs(nb::handle S_eng, nb::handle Z_blocks,
                            const zeptrel::core::PredictorShape& shape) {
  auto x = float32_array_shape(S_eng, 2, true);
  if (!x || (*x)[1] != shape.input_dim || !PyList_CheckExact(Z_blocks.ptr()) ||
      nb::len(Z_blocks) != shape.block_sizes.size())
    return false;
  std::size_t k = 0;
  for (nb::handle block : Z_blocks) {
    auto z = float32_array_shape(block, 2, true);
    if (!z || (*z)[0] != (*x)[0] || (*z)[1] != shape.block_sizes[k++]) return false;
  }
  return true;
}

// Configuration of the native trainer, or nothing when the PyTorch path must run (settings
// PyTorch itself would refuse, or sizes the engine does not take).
std::optional<zeptrel::core::TrainConfig> engine_train_config(nb::handle self) {
  zeptrel::core::TrainConfig config;
  config.lr = zeptrel::host::to_double(self.attr("lr"), "lr");
  config.weight_decay = zeptrel::host::to_double(self.attr("weight_decay"), "weight_decay");
  config.dropout = zeptrel::host::to_double(self.attr("dropout"), "dropout");
  config.batch_size = zeptrel::host::to_saturated_int64(self.attr("batch_size"), "batch_size");
  nb::int_ seed = zeptrel::host::to_int(self.attr("random_state"), "random_state");
  config.seed = PyLong_AsUnsignedLongLongMask(seed.ptr());
  if (PyErr_Occurred()) throw nb::python_error();
  try {
    zeptrel::core::validate(config);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return config;
}

// The patience rule for the monitor's `patience`. A negative patience ends training at the first
// epoch without progress, exactly as 0 does (the count of such epochs is at least 1 either way).
zeptrel::core::EarlyStopping early_stopping(nb::handle self) {
  const std::int64_t patience = zeptrel::host::to_int64(self.attr("patience"), "patience");
  return zeptrel::core::EarlyStopping(std::max<std::int64_t>(0, patience));
}

// The native training loop; returns whether an epoch improved. The network's parameters hold
// the best epoch's weights afterwards.
bool train_native(nb::handle self, nb::handle model, const zeptrel::core::PredictorShape& shape,
                  const zeptrel::core::TrainConfig& config, const zeptrel::host::MatrixView& x,
                  const zeptrel::host::MatrixView& z) {
  auto tensors = predictor_tensors(model, shape, false);
  if (!tensors) throw std::logic_error("the new block predictor has an unexpected structure");
  auto engine = engine_from(*tensors, shape);
  if (!engine) throw std::logic_error("the new block predictor holds unreadable parameters");
  zeptrel::core::Trainer trainer(*engine, config, x.data, z.data, x.rows);
  const std::int64_t epochs = zeptrel::host::to_saturated_int64(self.attr("epochs"), "epochs");
  zeptrel::core::EarlyStopping stopping = early_stopping(self);
  // Small enough that Ctrl-C is seen within a fraction of a second, large enough not to matter.
  // (2^22 / (256 * batch_size), written so that no batch size can overflow the product.)
  const std::int64_t chunk = std::max<std::int64_t>(1, (std::int64_t{1} << 14) /
                                                        std::max<std::int64_t>(1, config.batch_size));
  nb::handle t = torch();
  nb::object cpu = t.attr("device")("cpu");
  for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
    nb::object permutation = t.attr("randperm")(x.rows, "device"_a = cpu);
    auto order = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
        permutation, false);
    if (static_cast<std::int64_t>(order.shape(0)) != x.rows)
      throw std::logic_error("randperm returned a permutation of the wrong length");
    double loss_sum = 0.0;
    std::int64_t batches = 0;
    for (std::int64_t first = 0; first < trainer.batches_per_epoch(); first += chunk) {
      const std::int64_t last = std::min(trainer.batches_per_epoch(), first + chunk);
      zeptrel::core::Trainer::Progress progress;
      {
        nb::gil_scoped_release released;
        progress = trainer.run_batches(order.data(), first, last);
      }
      loss_sum += progress.loss_sum;
      batches += progress.batches;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    const auto outcome = stopping.observe(loss_sum / static_cast<double>(std::max<std::int64_t>(batches, 1)));
    if (outcome == zeptrel::core::EpochOutcome::improved) trainer.snapshot_best();
    else if (outcome == zeptrel::core::EpochOutcome::stop) break;
  }
  if (!trainer.has_best()) return false;
  trainer.restore_best();
  write_parameters(*engine, *tensors);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fitting

nb::object sum_of(nb::handle values) {
  nb::object total = nb::int_(0);
  for (nb::handle v : values) total = total + nb::borrow(v);
  return total;
}

// The per-block statistics of the fitting data, in block order.
void fit_block_statistics(nb::handle self, nb::handle Z) {
  nb::list means, scales;
  nb::object float32 = np().attr("float32");
  for (const auto& [start, end] : column_ranges(self.attr("block_sizes"))) {
    nb::object block = Z[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                        nb::slice(start, end, nb::none()))];
    means.append(block.attr("mean")("axis"_a = 0).attr("astype")(float32));
    scales.append((block.attr("std")("axis"_a = 0) + nb::float_(1e-6)).attr("astype")(float32));
  }
  self.attr("z_means") = means;
  self.attr("z_scales") = scales;
}

// One epoch of the PyTorch training loop; returns the mean batch loss.
double train_epoch(nb::handle model, nb::handle optimizer, nb::handle x_tensor,
                   nb::handle z_tensors, nb::handle device, nb::handle batch_size) {
  nb::handle t = torch();
  const auto n = nb::cast<std::int64_t>(x_tensor.attr("shape")[0]);
  const std::int64_t step = zeptrel::host::to_int64(batch_size, "batch_size");
  nb::object permutation = t.attr("randperm")(n, "device"_a = device);
  nb::object clip = t.attr("nn").attr("utils").attr("clip_grad_norm_");
  double epoch_loss = 0.0;
  std::int64_t batches = 0;
  for (std::int64_t start = 0, end = 0; start < n; start = end) {
    end = step >= n - start ? n : start + step;  // no overflow for any batch size
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    nb::object idx = permutation[nb::slice(nb::int_(start), nb::int_(end), nb::none())];
    nb::object xb = x_tensor[idx];
    optimizer.attr("zero_grad")("set_to_none"_a = true);
    auto [mus, log_vars] = means_and_log_vars(model(xb));
    nb::list losses;
    nb::iterator mu_it = nb::iter(mus), log_var_it = nb::iter(log_vars);
    for (nb::handle z : z_tensors) {
      if (mu_it == nb::iterator::sentinel() || log_var_it == nb::iterator::sentinel()) break;
      nb::object target = z[idx];
      nb::object mu = nb::borrow(*mu_it), log_var = nb::borrow(*log_var_it);
      nb::object diff = target - mu;
      losses.append((diff * diff * t.attr("exp")(-log_var) + log_var).attr("mean")());
      ++mu_it;
      ++log_var_it;
    }
    nb::object loss = t.attr("stack")(losses).attr("mean")();
    loss.attr("backward")();
    clip(model.attr("parameters")(), "max_norm"_a = 5.0);
    optimizer.attr("step")();
    epoch_loss += zeptrel::host::to_double(loss.attr("item")(), "loss");
    ++batches;
  }
  return epoch_loss / static_cast<double>(std::max<std::int64_t>(batches, 1));
}

nb::dict cpu_snapshot(nb::handle model) {
  nb::dict snapshot;
  for (auto [name, tensor] : nb::cast<nb::dict>(model.attr("state_dict")()))
    snapshot[name] = tensor.attr("detach")().attr("cpu")().attr("clone")();
  return snapshot;
}

// PyTorch's CPU thread count is 1 while `body` runs and restored on every exit.
template <typename Body>
auto with_single_thread(bool limit, Body&& body) {
  nb::handle t = torch();
  nb::object previous_threads = nb::none();
  if (limit) {
    previous_threads = t.attr("get_num_threads")();
    t.attr("set_num_threads")(1);
  }
  auto restore = [&] {
    if (limit && !previous_threads.is_none()) t.attr("set_num_threads")(previous_threads);
  };
  try {
    auto result = body();
    restore();
    return result;
  } catch (nb::python_error&) {
    nb::error_scope pending;  // keep the training error while the thread count is restored
    restore();
    throw;
  } catch (...) {
    restore();
    throw;
  }
}

// The PyTorch training loop; returns the state of its best epoch, or None when none improved.
nb::object train_torch(nb::handle self, nb::handle model, nb::handle x_tensor, nb::handle z_tensors) {
  nb::handle t = torch();
  nb::object device = self.attr("_torch_device");
  nb::object optimizer = t.attr("optim").attr("AdamW")(
      model.attr("parameters")(), "lr"_a = self.attr("lr"),
      "weight_decay"_a = self.attr("weight_decay"));
  const std::int64_t epochs = zeptrel::host::to_saturated_int64(self.attr("epochs"), "epochs");
  nb::object batch_size = self.attr("batch_size");
  zeptrel::core::EarlyStopping stopping = early_stopping(self);
  nb::object best_state = nb::none();
  for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
    const double mean_loss = train_epoch(model, optimizer, x_tensor, z_tensors, device, batch_size);
    const auto outcome = stopping.observe(mean_loss);
    if (outcome == zeptrel::core::EpochOutcome::improved) best_state = cpu_snapshot(model);
    else if (outcome == zeptrel::core::EpochOutcome::stop) break;
  }
  return best_state;
}

nb::object fit(const CallArgs& a) {
  namespace host = zeptrel::host;
  nb::handle self = a[0];
  // A step below one would never advance through the data (or would skip it entirely).
  nb::object batch_size = self.attr("batch_size");
  if (host::to_saturated_int64(batch_size, "batch_size") < 1)
    host::raise(PyExc_ValueError, "batch_size must be at least 1 to train, got %S",
                batch_size.ptr());

  nb::object random_state = self.attr("random_state");
  torch().attr("manual_seed")(random_state);
  np().attr("random").attr("seed")(random_state);

  nb::object S = host::asarray_float32(a[1]);
  nb::object Z = host::asarray_float32(a[2]);
  self.attr("s_dim") = nb::int_(S.attr("shape")[1]);
  nb::object z_dim = nb::int_(Z.attr("shape")[1]);
  self.attr("z_dim") = z_dim;
  if (self.attr("block_sizes").is_none())
    self.attr("block_sizes") = module_attr("_default_block_sizes")(z_dim);
  nb::object block_sizes = self.attr("block_sizes");
  if (sum_of(block_sizes).not_equal(z_dim))
    host::raise(PyExc_ValueError, "Block sizes %S do not sum to z_dim=%S", block_sizes.ptr(),
                z_dim.ptr());

  nb::object S_eng = self.attr("s_engineer").attr("fit_transform")(S);
  self.attr("input_dim") = nb::int_(S_eng.attr("shape")[1]);
  fit_block_statistics(self, Z);
  nb::object Z_blocks = self.attr("_normalize_blocks")(Z);

  nb::object device = self.attr("_torch_device");
  nb::object model = module_attr("_BlockPredictor")(
      "input_dim"_a = self.attr("input_dim"), "hidden"_a = self.attr("hidden"),
      "block_sizes"_a = block_sizes, "context_dim"_a = self.attr("context_dim"),
      "dropout"_a = self.attr("dropout")).attr("to")(device);
  const bool on_cpu = nb::str("cpu").equal(device.attr("type"));

  std::optional<zeptrel::core::PredictorShape> shape;
  std::optional<zeptrel::core::TrainConfig> config;
  if (native_engine_requested(self)) {
    shape = engine_shape(self.attr("input_dim"), self.attr("hidden"), block_sizes,
                         self.attr("context_dim"));
    if (shape && (!native_training_inputs(S_eng, Z_blocks, *shape) ||
                  !runs_as_engine(model, true, host::to_double(self.attr("dropout"), "dropout"))))
      shape.reset();
    if (shape) config = engine_train_config(self);
  }
  nb::object residuals_full;
  if (shape && config) {
    const host::MatrixView x = host::float32_matrix(S_eng, "fit (engineered context)");
    config->batch_size = std::min(config->batch_size, std::max<std::int64_t>(x.rows, 1));
    const host::MatrixView z =
        host::float32_matrix(np().attr("concatenate")(Z_blocks, "axis"_a = 1), "fit (activations)");
    if (x.rows != z.rows || x.cols != shape->input_dim || z.cols != shape->z_dim())
      throw std::logic_error("fit: the training matrices do not have the shapes that were checked");
    const bool trained = with_single_thread(on_cpu, [&] {
      return train_native(self, model, *shape, *config, x, z);
    });
    if (!trained) host::raise(PyExc_RuntimeError, "Association monitor failed to train");
    model.attr("eval")();
    self.attr("_model") = model;
    auto tensors = predictor_tensors(model, *shape, true);
    auto engine = tensors ? engine_from(*tensors, *shape) : nullptr;
    if (!engine) throw std::logic_error("fit: the trained block predictor can no longer be read");
    float* r = nullptr;
    residuals_full = host::new_float32_matrix(x.rows, shape->z_dim(), &r);
    {
      nb::gil_scoped_release released;
      engine->predict_means(x.data, x.rows, r);
      const std::int64_t count = x.rows * shape->z_dim();
      for (std::int64_t i = 0; i < count; ++i) r[i] = z.data[i] - r[i];
    }
  } else {
    nb::object x_tensor = torch().attr("from_numpy")(S_eng).attr("to")(device);
    nb::list z_tensors = tensors_on(Z_blocks, device);
    nb::object best_state = with_single_thread(on_cpu, [&] {
      return train_torch(self, model, x_tensor, z_tensors);
    });
    if (best_state.is_none()) host::raise(PyExc_RuntimeError, "Association monitor failed to train");
    model.attr("load_state_dict")(best_state);
    model.attr("eval")();
    self.attr("_model") = model;
    NoGrad no_grad;
    auto [mus, log_vars] = means_and_log_vars(model(x_tensor));
    residuals_full = joined_residuals(z_tensors, mus);
  }

  // Calibration: residual covariance and threshold on the fitting data.
  nb::object ledoit_wolf = nb::module_::import_("sklearn.covariance").attr("LedoitWolf");
  nb::object cov = ledoit_wolf().attr("fit")(residuals_full).attr("covariance_");
  self.attr("inv_cov") = np().attr("linalg").attr("inv")(cov);
  nb::object scores = self.attr("score_batch")(S, Z);
  self.attr("tau") =
      nb::float_(np().attr("quantile")(scores, self.attr("tau_quantile")));
  return scores;
}

// ---------------------------------------------------------------------------------------------
// Scoring

nb::object score_batch(const CallArgs& a) {
  nb::handle self = a[0];
  if (self.attr("_model").is_none() || !truthy(self.attr("z_means")) ||
      !truthy(self.attr("z_scales")) || self.attr("inv_cov").is_none())
    zeptrel::host::raise(PyExc_RuntimeError, "Detector not fit/loaded");
  nb::object S_eng = self.attr("s_engineer").attr("transform")(zeptrel::host::asarray_float32(a[1]));
  if (native_engine_requested(self))
    if (auto scores = score_batch_native(self, S_eng, a[2])) return *scores;
  nb::object z_blocks = self.attr("_normalize_blocks")(zeptrel::host::asarray_float32(a[2]));
  nb::object r;
  {
    NoGrad no_grad;
    nb::object device = self.attr("_torch_device");
    nb::object x_tensor = torch().attr("from_numpy")(S_eng).attr("to")(device);
    nb::list z_tensors = tensors_on(z_blocks, device);
    auto [mus, log_vars] = means_and_log_vars(self.attr("_model")(x_tensor));
    r = joined_residuals(z_tensors, mus);
  }
  // The quadratic form runs in double precision whatever the element type of inv_cov, so a
  // monitor scores the same before and after a save and restore.
  nb::object float64 = np().attr("float64");
  nb::object r64 = r.attr("astype")(float64);
  nb::object inv_cov = np().attr("asarray")(self.attr("inv_cov"), "dtype"_a = float64);
  return np().attr("einsum")("ni,ij,nj->n", r64, inv_cov, r64).attr("astype")(float64);
}

nb::object score(const CallArgs& a) {
  nb::object S = zeptrel::host::asarray_float32(a[1]).attr("reshape")(1, -1);
  nb::object Z = zeptrel::host::asarray_float32(a[2]).attr("reshape")(1, -1);
  nb::object scores = nb::handle(a[0]).attr("score_batch")(S, Z);
  // Through a C double: a NumPy float64 already counts as a float and would be kept as it is.
  return nb::float_(zeptrel::host::to_double(scores[nb::int_(0)], "score"));
}

// ---------------------------------------------------------------------------------------------
// Persistence

constexpr const char* kDictType = "blockwise_association_monitor_v1";

nb::object host_int(nb::handle value) { return nb::int_(value); }
nb::object host_float(nb::handle value) { return nb::float_(value); }

nb::object to_dict(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object model = self.attr("_model");
  if (model.is_none() || self.attr("tau").is_none() || self.attr("inv_cov").is_none())
    zeptrel::host::raise(PyExc_RuntimeError, "Detector not fit");
  nb::handle asarray = np().attr("asarray");
  auto nested = [&](nb::handle arrays) {
    nb::list lists;
    for (nb::handle array : arrays) lists.append(asarray(array).attr("tolist")());
    return lists;
  };
  nb::object block_sizes = self.attr("block_sizes");
  nb::dict d;
  d["type"] = kDictType;
  d["hidden"] = as_list(self.attr("hidden"));
  for (const char* key : {"context_dim", "epochs", "batch_size"}) d[key] = host_int(self.attr(key));
  for (const char* key : {"lr", "weight_decay", "dropout", "tau_quantile"})
    d[key] = host_float(self.attr(key));
  for (const char* key : {"random_state", "patience"}) d[key] = host_int(self.attr(key));
  d["device"] = "cpu";
  d["tau"] = host_float(self.attr("tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"}) d[key] = host_int(self.attr(key));
  d["block_sizes"] = block_sizes.is_none() ? nb::list() : as_list(block_sizes);
  d["s_engineer"] = self.attr("s_engineer").attr("to_dict")();
  d["z_means"] = nested(self.attr("z_means"));
  d["z_scales"] = nested(self.attr("z_scales"));
  d["inv_cov"] = asarray(self.attr("inv_cov")).attr("tolist")();
  nb::dict weights;
  for (auto [name, tensor] : nb::cast<nb::dict>(model.attr("state_dict")()))
    weights[name] = tensor.attr("detach")().attr("cpu")().attr("tolist")();
  d["state_dict"] = weights;
  return d;
}

// The value stored under `key`, or `fallback` when the key is absent.
nb::object stored(nb::dict d, const char* key, nb::object fallback) {
  return d.contains(key) ? nb::borrow(d[key]) : fallback;
}

nb::object required(nb::dict d, const char* key) {
  if (!d.contains(key)) throw nb::key_error(key);
  return d[key];
}

nb::object from_dict(const CallArgs& a) {
  nb::dict d = zeptrel::host::exact_dict(a[0], "d");
  nb::object monitor = module_attr("BlockwiseAssociationMonitor")(
      "hidden"_a = as_tuple(stored(d, "hidden", nb::make_tuple(64, 64))),
      "context_dim"_a = host_int(stored(d, "context_dim", nb::int_(32))),
      "epochs"_a = host_int(stored(d, "epochs", nb::int_(120))),
      "batch_size"_a = host_int(stored(d, "batch_size", nb::int_(64))),
      "lr"_a = host_float(stored(d, "lr", nb::float_(0.001))),
      "weight_decay"_a = host_float(stored(d, "weight_decay", nb::float_(0.0001))),
      "dropout"_a = host_float(stored(d, "dropout", nb::float_(0.05))),
      "tau_quantile"_a = host_float(stored(d, "tau_quantile", nb::float_(0.995))),
      "random_state"_a = host_int(stored(d, "random_state", nb::int_(0))),
      "patience"_a = host_int(stored(d, "patience", nb::int_(20))),
      "device"_a = nb::str(stored(d, "device", nb::str("cpu")).ptr()),
      "block_sizes"_a = as_tuple(stored(d, "block_sizes", nb::tuple())));
  monitor.attr("tau") = host_float(required(d, "tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"}) monitor.attr(key) = host_int(required(d, key));
  monitor.attr("s_engineer") =
      module_attr("NeuralFeatureEngineer").attr("from_dict")(required(d, "s_engineer"));
  for (const char* key : {"z_means", "z_scales"}) {
    nb::list arrays;
    for (nb::handle entry : required(d, key)) arrays.append(zeptrel::host::asarray_float32(entry));
    monitor.attr(key) = arrays;
  }
  nb::object inv_cov = stored(d, "inv_cov", nb::none());
  monitor.attr("inv_cov") =
      inv_cov.is_none() ? inv_cov
                        : np().attr("asarray")(inv_cov, "dtype"_a = np().attr("float64"));
  nb::object block_sizes = monitor.attr("block_sizes");
  nb::object model = module_attr("_BlockPredictor")(
      "input_dim"_a = monitor.attr("input_dim"), "hidden"_a = monitor.attr("hidden"),
      "block_sizes"_a = truthy(block_sizes) ? block_sizes : nb::object(nb::tuple()),
      "context_dim"_a = monitor.attr("context_dim"), "dropout"_a = monitor.attr("dropout"))
                         .attr("to")(monitor.attr("_torch_device"));
  nb::object own_state = model.attr("state_dict")();
  nb::dict tensors;
  nb::object make_tensor = torch().attr("tensor");
  for (nb::handle item : required(d, "state_dict").attr("items")()) {
    nb::object name = item[0];
    tensors[name] = make_tensor(item[1], "dtype"_a = own_state[name].attr("dtype"));
  }
  model.attr("load_state_dict")(tensors);
  model.attr("eval")();
  monitor.attr("_model") = model;
  return monitor;
}

// ---------------------------------------------------------------------------------------------
// Module definition

const char* kMonitorDoc =
    "Context-conditioned blockwise monitor.\n\n"
    "Keeps the Zeptrel idea intact by preserving the association between S, the input or batch\n"
    "context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.\n"
    "It learns on clean data how every block of Z depends on the engineered context, calibrates\n"
    "the residual covariance and a score threshold `tau`, and scores new samples by how far\n"
    "their activations depart from what their context predicts.";

}  // namespace

NB_MODULE(kelvane, m) {
  namespace host = zeptrel::host;
  state.module = m.ptr();
  nb::module_ typing = nb::module_::import_("typing");
  for (const char* name : {"Any", "Dict", "Iterable", "List", "Tuple"})
    m.attr(name) = typing.attr(name);
  nb::module_ numpy = nb::module_::import_("numpy");
  nb::module_ torch_module = nb::module_::import_("torch");
  nb::module_ nn = nb::module_::import_("torch.nn");
  m.attr("np") = numpy;
  m.attr("torch") = torch_module;
  m.attr("nn") = nn;
  m.attr("NeuralFeatureEngineer") =
      nb::module_::import_("zeptrel.core.tolvern").attr("NeuralFeatureEngineer");
  state.np = numpy.ptr();
  state.torch = torch_module.ptr();
  state.nn = nn.ptr();
  auto keep = [](nb::handle value) { return value.inc_ref().ptr(); };
  for (auto [slot, name] : {std::pair{&state.linear, "Linear"}, {&state.relu, "ReLU"},
                            {&state.dropout, "Dropout"}, {&state.sequential, "Sequential"},
                            {&state.module_list, "ModuleList"}})
    *slot = keep(nn.attr(name));
  state.module_call = keep(nn.attr("Module").attr("__call__"));
  state.hooks_module = keep(nb::module_::import_("torch.nn.modules.module"));
  state.tensor = keep(torch_module.attr("Tensor"));
  state.parameter = keep(nn.attr("Parameter"));
  nb::object torch_c = torch_module.attr("_C");
  for (auto [slot, name] : {std::pair{&state.function_mode_enabled, "_is_torch_function_mode_enabled"},
                            {&state.dispatch_stack_length, "_len_torch_dispatch_stack"}}) {
    nb::object query = optional_attr(torch_c, name);
    *slot = query.is_none() ? nullptr : keep(query);
  }

  nb::class_<SliceIterator>(m, "_SliceIterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &SliceIterator::advance);

  auto function = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::function(kModule, std::move(declaration), impl);
  };
  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::method(kModule, std::move(declaration), impl);
  };

  m.attr("_default_block_sizes") = function(
      {"_default_block_sizes", {{"z_dim", "int"}}, "Tuple[int, ...]",
       "Default split of z_dim activation columns into consecutive blocks summing to z_dim."},
      default_block_sizes);

  nb::dict predictor_ns;
  predictor_ns["__init__"] = method(
      {"_BlockPredictor.__init__",
       {{"input_dim", "int"}, {"hidden", "Tuple[int, ...]"}, {"block_sizes", "Tuple[int, ...]"},
        {"context_dim", "int"}, {"dropout", "float"}},
       "None"},
      predictor_init);
  predictor_ns["forward"] = method(
      {"_BlockPredictor.forward", {{"x", "torch.Tensor"}},
       "tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]"},
      predictor_forward);
  state.predictor_forward = keep(nb::object(predictor_ns["forward"]));
  m.attr("_BlockPredictor") = host::make_class(kModule, "_BlockPredictor", predictor_ns, nullptr,
                                               nb::make_tuple(nn.attr("Module")));
  state.predictor_class = keep(m.attr("_BlockPredictor"));

  nb::dict ns;
  ns["__init__"] = method({"BlockwiseAssociationMonitor.__init__",
                           {{"hidden", "Tuple[int, ...]", nb::make_tuple(64, 64)},
                            {"context_dim", "int", nb::int_(32)},
                            {"epochs", "int", nb::int_(120)},
                            {"batch_size", "int", nb::int_(64)},
                            {"lr", "float", nb::float_(0.001)},
                            {"weight_decay", "float", nb::float_(0.0001)},
                            {"dropout", "float", nb::float_(0.05)},
                            {"tau_quantile", "float", nb::float_(0.995)},
                            {"random_state", "int", nb::int_(0)},
                            {"patience", "int", nb::int_(20)},
                            {"device", "str", nb::str("cpu")},
                            {"block_sizes", "Tuple[int, ...] | None", nb::none()}},
                           "None"},
                          monitor_init);
  ns["_resolve_device"] = host::static_method(function(
      {"BlockwiseAssociationMonitor._resolve_device", {{"device", "str"}}, "torch.device",
       "The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)\n"
       "starts with 'cuda' and CUDA is available, else the CPU."},
      resolve_device_method));
  ns["set_device"] = method(
      {"BlockwiseAssociationMonitor.set_device", {{"device", "str"}},
       "'BlockwiseAssociationMonitor'",
       "Switch the compute device, moving the network if there is one; returns the monitor."},
      set_device);
  ns["_iter_slices"] = method(
      {"BlockwiseAssociationMonitor._iter_slices", {}, "Iterable[tuple[int, int]]",
       "Yield the (start, end) column range of every block, in order."},
      iter_slices);
  nb::object own_normalize = method(
      {"BlockwiseAssociationMonitor._normalize_blocks", {{"Z", "np.ndarray"}}, "list[np.ndarray]",
       "Cut Z into its blocks and standardise each with the fitted statistics."},
      normalize_blocks);
  state.normalize_blocks = own_normalize.inc_ref().ptr();
  ns["_normalize_blocks"] = own_normalize;
  ns["fit"] = method(
      {"BlockwiseAssociationMonitor.fit", {{"S", "np.ndarray"}, {"Z", "np.ndarray"}}, nullptr,
       "Fit the monitor on clean data and return the training scores.\n\n"
       "Seeds PyTorch and NumPy from `random_state`, fixes the block layout, fits the context\n"
       "engineer, standardises every block, trains a new block predictor with AdamW and early\n"
       "stopping (PyTorch limited to one CPU thread meanwhile), then estimates the inverse\n"
       "residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.\n\n"
       "On the CPU the training loop runs in the native engine: the initial weights come from\n"
       "building the network under the seed and the batch orders from torch.randperm, as in\n"
       "PyTorch, while dropout masks come from the engine's own generator, seeded from\n"
       "`random_state`, so fits stay reproducible (but differ from PyTorch's masks). Ctrl-C\n"
       "interrupts a long fit. Other devices train through PyTorch itself."},
      fit);
  ns["score_batch"] = method(
      {"BlockwiseAssociationMonitor.score_batch", {{"S", "np.ndarray"}, {"Z", "np.ndarray"}},
       "np.ndarray",
       "Score n samples: the squared Mahalanobis length, under `inv_cov`, of each row's joined\n"
       "block residuals (standardised activations minus the means predicted from the context).\n"
       "Returns a new float64 array of n scores; the quadratic form is taken in double precision."},
      score_batch);
  ns["score"] = method({"BlockwiseAssociationMonitor.score", {{"s", "np.ndarray"}, {"z", "np.ndarray"}},
                        "float", "Score one sample; `s` and `z` are flattened into one row each."},
                       score);
  ns["to_dict"] = method({"BlockwiseAssociationMonitor.to_dict", {}, "Dict[str, Any]",
                          "Save the fitted monitor as a plain dictionary of host values (22 keys)."},
                         to_dict);
  ns["from_dict"] = host::static_method(function(
      {"BlockwiseAssociationMonitor.from_dict", {{"d", "Dict[str, Any]"}},
       "'BlockwiseAssociationMonitor'",
       "Rebuild a ready monitor from a dictionary written by to_dict."},
      from_dict));
  m.attr("BlockwiseAssociationMonitor") =
      host::make_class(kModule, "BlockwiseAssociationMonitor", ns, kMonitorDoc);
}
