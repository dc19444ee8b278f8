// When the native engine runs: one function per entry point returns a plan for the engine, or
// the reason the PyTorch path runs instead. A new reason to fall back is one line here.
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/engine_cache.hpp"
#include "kelvane/native_plan.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/predictor_reader.hpp"

namespace zeptrel::kelvane {

namespace {

using host::key;
using host::optional_attr;
using host::truthy;

bool on_cpu(nb::handle self) {
  // The device the monitor resolved compares equal to torch.device("cpu") at once; asking for
  // its type costs a string made afresh.
  nb::object device = self.attr(key("_torch_device"));
  if (Py_IS_TYPE(device.ptr(), reinterpret_cast<PyTypeObject*>(state.device))) {
    const int cpu = PyObject_RichCompareBool(device.ptr(), state.cpu, Py_EQ);
    if (cpu < 0) throw nb::python_error();
    if (cpu == 1) return true;
  }
  nb::object type = optional_attr(device, "type");
  return PyUnicode_CheckExact(type.ptr()) &&
         PyUnicode_CompareWithASCIIString(type.ptr(), "cpu") == 0;
}

// The monitor takes the native engine on the CPU unless its private switch says otherwise. An
// unset switch is the usual case, so it is looked up where getattr would find it, without
// raising and clearing an AttributeError on every call.
bool native_switch_on(nb::handle self) {
  PyObject* name = key("_use_native_engine");
  PyTypeObject* type = Py_TYPE(self.ptr());
  nb::object flag;
  if (type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name)) {
    flag = host::instance_entry(self, name);
    if (!flag.is_valid()) flag = nb::none();
  } else {
    flag = optional_attr(self, "_use_native_engine");
  }
  return flag.is_none() || truthy(flag);
}

}  // namespace

bool plain_surroundings() {
  // A function or dispatch mode sees, and may change, every PyTorch operation of the network's
  // forward, and every tensor query the engine relies on (shapes, addresses).
  if (!state.function_mode_enabled || !state.dispatch_stack_length ||
      truthy(nb::handle(state.function_mode_enabled)()) ||
      nb::cast<std::int64_t>(nb::handle(state.dispatch_stack_length)()) != 0)
    return false;
  // The hook registries are read from the module's dictionary, where they live; a name missing
  // there is asked of the module as getattr would.
  PyObject* registries = PyModule_GetDict(state.hooks_module);
  for (const char* name : {"_global_forward_hooks", "_global_forward_pre_hooks",
                           "_global_backward_hooks", "_global_backward_pre_hooks"}) {
    PyObject* found = PyDict_GetItemWithError(registries, key(name));
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object hooks = found ? nb::borrow(found) : optional_attr(state.hooks_module, name);
    if (!hooks.is_none() && truthy(hooks)) return false;
  }
  nb::handle cls = state.predictor_class;
  return cls.attr(key("forward")).is(state.predictor_forward) &&
         cls.attr(key("__call__")).is(state.module_call);
}

namespace {

// The shape of `value` when it is a NumPy float32 array of rank `ndim`: the form in which the
// engine's float32 arithmetic is exactly what NumPy does with it. Any memory layout will do: the
// native path reads it after at most one copy into C order. Other values take the PyTorch path,
// which treats them the way those libraries do.
std::optional<std::vector<std::int64_t>> float32_array_shape(nb::handle value, std::size_t ndim) {
  nb::object ndarray = np().attr(key("ndarray"));
  if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) return std::nullopt;
  if (!value.attr(key("dtype")).equal(np().attr(key("float32")))) return std::nullopt;
  nb::tuple shape = value.attr(key("shape"));
  if (nb::len(shape) != ndim) return std::nullopt;
  std::vector<std::int64_t> sizes;
  for (nb::handle size : shape) sizes.push_back(nb::cast<std::int64_t>(size));
  return sizes;
}

// Whether the native trainer may read the engineered context and the standardised blocks as raw
// rows: one row per sample in both, every block exactly as wide as the layout. Row counts that
// differ, or an engineer or _normalize_blocks that returns something else, train on the PyTorch
// path, which handles or reports them as PyTorch does.
bool native_training_inputs(nb::handle S_eng, nb::handle Z_blocks,
                            const core::PredictorShape& shape) {
  auto x = float32_array_shape(S_eng, 2);
  if (!x || (*x)[1] != shape.input_dim || !PyList_CheckExact(Z_blocks.ptr()) ||
      nb::len(Z_blocks) != shape.block_sizes.size())
    return false;
  std::size_t k = 0;
  for (nb::handle block : Z_blocks) {
    auto z = float32_array_shape(block, 2);
    if (!z || (*z)[0] != (*x)[0] || (*z)[1] != shape.block_sizes[k++]) return false;
  }
  return true;
}

// Configuration of the native trainer, or nothing when the PyTorch path must run (settings
// PyTorch itself would refuse, or sizes the engine does not take).
std::optional<core::TrainConfig> engine_train_config(nb::handle self) {
  core::TrainConfig config;
  config.lr = host::to_double(self.attr("lr"), "lr");
  config.weight_decay = host::to_double(self.attr("weight_decay"), "weight_decay");
  config.dropout = host::to_double(self.attr("dropout"), "dropout");
  config.batch_size = training_batch_size(self);
  nb::int_ seed = host::to_int(self.attr("random_state"), "random_state");
  config.seed = PyLong_AsUnsignedLongLongMask(seed.ptr());
  if (PyErr_Occurred()) throw nb::python_error();
  try {
    core::validate(config);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return config;
}

// Whether `self._normalize_blocks` is the monitor's own method, whose work the native path does
// itself; a replaced one takes the PyTorch path, which calls it.
bool own_normalize_blocks(nb::handle self) {
  return host::own_method(self, key("_normalize_blocks"), state.normalize_blocks);
}

// The fitted statistics of every block joined into `out`, or false when they are not lists
// holding a float32 vector of exactly the block's width per block (the PyTorch path then
// computes with them, or reports them, as NumPy does).
bool joined_statistics(nb::handle per_block, const std::vector<std::int64_t>& widths,
                       std::vector<float>& out) {
  if (!PyList_CheckExact(per_block.ptr()) || nb::len(per_block) < widths.size()) return false;
  out.resize(
      static_cast<std::size_t>(std::accumulate(widths.begin(), widths.end(), std::int64_t{0})));
  // Blocks are a few floats wide: a plain loop, not a library copy's call per block.
  float* next = out.data();
  for (std::size_t b = 0; b < widths.size(); ++b) {
    const float* data = host::exact_float32_vector(
        PyList_GET_ITEM(per_block.ptr(), static_cast<Py_ssize_t>(b)), widths[b]);
    if (!data) return false;
    for (std::int64_t e = 0; e < widths[b]; ++e) *next++ = data[e];
  }
  return true;
}

template <typename Plan>
Decision<Plan> torch_path(const char* reason) {
  return {std::nullopt, reason};
}

}  // namespace

// The engine that did the work, for users to read in `<what>_engine`, and in
// `<what>_fallback_reason` why the PyTorch path ran (None when the native engine did).
void set_engine_report(nb::handle self, const char* what, const char* torch_reason) {
  // Scoring sets these on every call, mostly to what they already hold: interned names and
  // strings, and no assignment where the instance dictionary already holds the value.
  const bool fit = std::strcmp(what, "fit") == 0;
  PyObject* engine_key = key(fit ? "fit_engine" : "score_engine");
  PyObject* reason_key = key(fit ? "fit_fallback_reason" : "score_fallback_reason");
  nb::object attributes = host::instance_dict(self);
  auto set = [&](PyObject* name, nb::handle value) {
    PyObject* held = PyDict_GetItemWithError(attributes.ptr(), name);
    if (!held && PyErr_Occurred()) throw nb::python_error();
    if (held == value.ptr()) return;
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) != 0) throw nb::python_error();
  };
  set(engine_key, key(torch_reason ? "pytorch" : "native"));
  if (!torch_reason) {
    set(reason_key, Py_None);
    return;
  }
  PyObject* held = PyDict_GetItemWithError(attributes.ptr(), reason_key);
  if (!held && PyErr_Occurred()) throw nb::python_error();
  if (held && PyUnicode_Check(held) && PyUnicode_CompareWithASCIIString(held, torch_reason) == 0)
    return;
  set(reason_key, nb::str(torch_reason));
}

bool plain_construction() {
  if (!module_attr("_BlockPredictor").is(state.predictor_class) || !plain_surroundings())
    return false;
  PyObject* registries = PyModule_GetDict(state.hooks_module);
  for (const char* name :
       {"_global_module_registration_hooks", "_global_parameter_registration_hooks",
        "_global_buffer_registration_hooks"}) {
    PyObject* found = PyDict_GetItemWithError(registries, key(name));
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found && truthy(found)) return false;
  }
  return true;
}

bool plain_training_network(nb::handle model, double dropout) {
  return plain_surroundings() && read_block_predictor(model, true, dropout, nullptr).plain;
}

Decision<FitPlan> plan_fit(nb::handle self, nb::handle input_dim, nb::handle S_eng,
                           nb::handle Z_blocks, nb::handle model, nb::handle block_sizes) {
  using Fit = FitPlan;
  if (!on_cpu(self)) return torch_path<Fit>("the monitor computes on another device");
  if (!native_switch_on(self)) return torch_path<Fit>("the native engine is switched off");
  auto shape = engine_shape(input_dim, self.attr("hidden"), block_sizes, self.attr("context_dim"));
  if (!shape) return torch_path<Fit>("the network sizes are not ones the engine takes");
  if (!native_training_inputs(S_eng, Z_blocks, *shape))
    return torch_path<Fit>("the training inputs are not float32 rows of the layout's widths");
  const double dropout = host::to_double(self.attr("dropout"), "dropout");
  std::optional<PredictorReading> network;
  if (plain_surroundings()) network = read_block_predictor(model, true, dropout, nullptr);
  if (!network || !network->plain)
    return torch_path<Fit>("the network is not the plain block predictor");
  auto config = engine_train_config(self);
  if (!config) return torch_path<Fit>("the training settings are not ones the engine takes");
  return {FitPlan{std::move(*shape), *config, std::move(network->tensors)}, nullptr};
}

Decision<ScorePlan> plan_score_batch(nb::handle self, nb::handle S_eng) {
  using Score = ScorePlan;
  if (!on_cpu(self)) return torch_path<Score>("the monitor computes on another device");
  if (!native_switch_on(self)) return torch_path<Score>("the native engine is switched off");
  if (!own_normalize_blocks(self)) return torch_path<Score>("_normalize_blocks was replaced");
  // The common C-ordered case is read straight from its buffer; any other float32 layout is
  // copied into C order once by the native path.
  if (!host::exact_float32_matrix_shape(S_eng) && !float32_array_shape(S_eng, 2))
    return torch_path<Score>("the engineered context is not a float32 matrix");
  nb::object block_sizes = self.attr(key("block_sizes"));
  if (!PyTuple_CheckExact(block_sizes.ptr()))
    return torch_path<Score>("block_sizes is not a tuple");
  nb::object model = self.attr(key("_model"));
  constexpr const char* kNotPlain = "the network is not the plain block predictor";
  if (!plain_surroundings()) return torch_path<Score>(kNotPlain);
  ScorePlan plan;
  plan.engine = unchanged_engine(model, block_sizes);
  if (!plan.engine) {
    StructureStamp stamp;
    const PredictorReading network = read_block_predictor(model, false, 0.0, &stamp);
    if (!network.plain) return torch_path<Score>(kNotPlain);
    plan.engine = scoring_engine(model, block_sizes, network, std::move(stamp));
  }
  if (!plan.engine) return torch_path<Score>("the engine cannot read the network's layers");
  const auto& shape = plan.engine->shape();
  if (!joined_statistics(self.attr(key("z_means")), shape.block_sizes, plan.mean) ||
      !joined_statistics(self.attr(key("z_scales")), shape.block_sizes, plan.scale))
    return torch_path<Score>("the block statistics are not float32 vectors of the layout's widths");
  const std::int64_t z_dim = shape.z_dim();
  auto inv_cov = host::real_matrix(self.attr(key("inv_cov")), z_dim, z_dim);
  if (!inv_cov) return torch_path<Score>("inv_cov is not a z_dim x z_dim matrix of reals");
  plan.inv_cov = std::move(*inv_cov);
  return {std::move(plan), nullptr};
}

}  // namespace zeptrel::kelvane
