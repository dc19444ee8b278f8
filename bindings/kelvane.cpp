// zeptrel.core.kelvane: the association monitor.
#include <nanobind/nanobind.h>

#include <vector>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/native_function.hpp"
#include "zeptrel/core/block_layout.hpp"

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
};
ModuleState state;

nb::handle np() { return state.np; }
nb::handle torch() { return state.torch; }
nb::object module_attr(const char* name) { return nb::handle(state.module).attr(name); }

// ---------------------------------------------------------------------------------------------
// Block layout

nb::object default_block_sizes(const CallArgs& a) {
  const std::int64_t z_dim = zeptrel::host::to_int64(a[0], "z_dim");
  nb::list sizes;
  for (std::int64_t size : zeptrel::core::default_block_sizes(z_dim)) sizes.append(size);
  return nb::tuple(sizes);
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
// Module definition

const char* kMonitorDoc =
    "Context-conditioned blockwise monitor.\n\n"
    "Keeps the Zeptrel idea intact by preserving the association between S, the input or batch\n"
    "context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.\n"
    "It learns on clean data how every block of Z depends on the engineered context, calibrates\n"
    "the residual covariance and a score threshold `tau`, and scores new samples by how far\n"
    "their activations depart from what their context predicts.";

nb::object staticmethod(nb::object function) {
  return nb::module_::import_("builtins").attr("staticmethod")(function);
}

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

  nb::class_<SliceIterator>(m, "_SliceIterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &SliceIterator::advance);

  auto function = [&](const char* name, const char* qualname, std::vector<Param> params,
                      const char* ret, const char* doc, bool binds_self, host::NativeImpl impl) {
    if (binds_self) params.insert(params.begin(), Param{"self"});
    return host::make_function(
        host::define({kModule, name, qualname, std::move(params), ret, doc, binds_self, impl}));
  };

  m.attr("_default_block_sizes") = function(
      "_default_block_sizes", "_default_block_sizes", {{"z_dim", "int"}}, "Tuple[int, ...]",
      "Default split of z_dim activation columns into consecutive blocks summing to z_dim.", false,
      default_block_sizes);

  nb::dict ns;
  ns["__init__"] = function(
      "__init__", "BlockwiseAssociationMonitor.__init__",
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
      "None", nullptr, true, monitor_init);
  ns["_resolve_device"] = staticmethod(function(
      "_resolve_device", "BlockwiseAssociationMonitor._resolve_device", {{"device", "str"}},
      "torch.device",
      "The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)\n"
      "starts with 'cuda' and CUDA is available, else the CPU.",
      false, resolve_device_method));
  ns["set_device"] = function(
      "set_device", "BlockwiseAssociationMonitor.set_device", {{"device", "str"}},
      "'BlockwiseAssociationMonitor'",
      "Switch the compute device, moving the network if there is one; returns the monitor.", true,
      set_device);
  ns["_iter_slices"] = function("_iter_slices", "BlockwiseAssociationMonitor._iter_slices", {},
                                "Iterable[tuple[int, int]]",
                                "Yield the (start, end) column range of every block, in order.",
                                true, iter_slices);
  ns["_normalize_blocks"] = function(
      "_normalize_blocks", "BlockwiseAssociationMonitor._normalize_blocks", {{"Z", "np.ndarray"}},
      "list[np.ndarray]", "Cut Z into its blocks and standardise each with the fitted statistics.",
      true, normalize_blocks);
  m.attr("BlockwiseAssociationMonitor") =
      host::make_class(kModule, "BlockwiseAssociationMonitor",
                       nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                       ns, kMonitorDoc);
}
