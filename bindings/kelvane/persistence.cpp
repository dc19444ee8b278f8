// The monitor dictionary ("blockwise_association_monitor_v1"): to_dict writes a fitted monitor
// as plain host values, from_dict rebuilds a ready monitor from it.
#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/configuration.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/persistence.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

constexpr const char* kDictType = "blockwise_association_monitor_v1";

// The value stored under `key`, or `fallback` when the key is absent.
nb::object stored(nb::dict d, const char* key, nb::object fallback) {
  return d.contains(key) ? nb::borrow(d[key]) : fallback;
}

// Used for fitted values that have no default: a missing key raises KeyError with the key's name,
// whereas an absent constructor parameter falls back to its default in `restored_parameters`.
nb::object required(nb::dict d, const char* key) {
  if (!d.contains(key)) throw nb::key_error(key);
  return d[key];
}

// float(d[key]) or int(d[key]); a value the host cannot convert raises the host's error type,
// saying which key held it.
nb::object converted(nb::dict d, const char* key, PyTypeObject* type) {
  nb::object value = required(d, key);
  try {
    return nb::handle(reinterpret_cast<PyObject*>(type))(value);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    nb::raise_from(error, error.type(), "from_dict: '%s' cannot be converted to %s: %S", key,
                   type->tp_name, error.value().ptr());
  }
}

// Slack for a saved inverse covariance: inverting a symmetric matrix leaves asymmetries and
// negative eigenvalues of a few units in the last place, relative to its largest entry; a matrix
// beyond this never came from a fit.
constexpr double kMatrixTolerance = 1e-8;

// A dropout rate that is no probability builds a trunk numbered for no dropout at all, and the
// stored weights then fail to load under names that say nothing of the cause.
void check_dropout(nb::handle dropout) {
  const double rate = host::to_double(dropout, "dropout");
  if (!(rate >= 0.0 && rate <= 1.0))
    host::raise(PyExc_ValueError, "from_dict: 'dropout' is %R; the dropout rate must lie in [0, 1]",
                dropout.ptr());
}

// z_dim is the layout's width: the blocks, their statistics and inv_cov are all cut from it.
void check_z_dim(nb::handle z_dim, nb::handle block_sizes) {
  const auto ranges = column_ranges(block_sizes);
  nb::object width = ranges.empty() ? nb::int_(0) : ranges.back().second;
  if (width.not_equal(z_dim))
    host::raise(PyExc_ValueError,
                "from_dict: 'z_dim' is %S, but 'block_sizes' %S covers %S columns", z_dim.ptr(),
                block_sizes.ptr(), width.ptr());
}

// The context engineer of this package keeps the width of S, so a fitted one fixes both s_dim
// and input_dim. Another engineer class (one put in its place) has its own rule, left to it.
void check_context_widths(nb::handle monitor) {
  nb::object engineer = monitor.attr("s_engineer");
  nb::object own_class = nb::module_::import_("zeptrel.core.tolvern").attr("NeuralFeatureEngineer");
  if (!engineer.type().is(own_class)) return;
  nb::object mean = engineer.attr("mean_");
  if (mean.is_none()) return;
  nb::int_ width(nb::len(mean));
  for (const char* key : {"s_dim", "input_dim"}) {
    nb::object value = monitor.attr(key);
    if (value.not_equal(width))
      host::raise(PyExc_ValueError,
                  "from_dict: '%s' is %S, but 's_engineer' was fitted on %S context columns", key,
                  value.ptr(), width.ptr());
  }
}

// Scores are r . inv_cov . r: a matrix that is not symmetric positive semi-definite scores some
// residuals below zero (a negated one scores every residual below zero) and never alarms.
void check_inv_cov_is_psd(nb::handle inv_cov) {
  nb::handle numpy = np();
  const double largest = nb::cast<double>(numpy.attr("abs")(inv_cov).attr("max")());
  if (largest == 0.0) return;
  nb::object transposed = inv_cov.attr("T");
  const double asymmetry =
      nb::cast<double>(numpy.attr("subtract")(inv_cov, transposed).attr("max")());
  if (asymmetry > kMatrixTolerance * largest)
    host::raise(PyExc_ValueError,
                "from_dict: 'inv_cov' is not symmetric (an entry differs from its mirror image "
                "by %S, the largest entry is %S)",
                nb::float_(asymmetry).ptr(), nb::float_(largest).ptr());
  // Positive semi-definite within the slack exactly when the symmetric part, shifted up by the
  // slack, has a Cholesky factor: a fraction of the cost of its eigenvalues.
  nb::object shifted = numpy.attr("add")(inv_cov, transposed);
  shifted *= nb::float_(0.5);
  const auto width = nb::cast<std::int64_t>(nb::object(inv_cov.attr("shape"))[0]);
  shifted.attr("flat")[nb::slice(nb::none(), nb::none(), nb::int_(width + 1))] +=
      nb::float_(kMatrixTolerance * largest);
  try {
    numpy.attr("linalg").attr("cholesky")(shifted);
  } catch (nb::python_error& error) {
    if (!error.matches(numpy.attr("linalg").attr("LinAlgError"))) throw;
    host::raise(PyExc_ValueError,
                "from_dict: 'inv_cov' is not positive semi-definite; scores would fall below "
                "zero and never alarm");
  }
}

nb::object new_network(nb::handle monitor) {
  nb::object block_sizes = monitor.attr("block_sizes");
  return module_attr("_BlockPredictor")(
      "input_dim"_a = monitor.attr("input_dim"), "hidden"_a = monitor.attr("hidden"),
      "block_sizes"_a = host::truthy(block_sizes) ? block_sizes : nb::object(nb::tuple()),
      "context_dim"_a = monitor.attr("context_dim"), "dropout"_a = monitor.attr("dropout"));
}

// The network the stored widths describe, built on PyTorch's meta device: its entries have
// names, shapes and dtypes but no memory, so crafted widths cost nothing before they are refused.
nb::object shapes_only_network(nb::handle monitor) {
  nb::object meta = torch().attr("device")("meta");
  meta.attr("__enter__")();
  nb::object network;
  try {
    network = new_network(monitor);
  } catch (...) {
    meta.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  meta.attr("__exit__")(nb::none(), nb::none(), nb::none());
  return network;
}

}  // namespace

nb::object to_dict(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object model = self.attr("_model");
  // All three are tested before anything is read, so an incomplete monitor raises here and no
  // partial dictionary is returned.
  if (model.is_none() || self.attr("tau").is_none() || self.attr("inv_cov").is_none())
    host::raise(PyExc_RuntimeError, "Detector not fit");
  nb::handle asarray = np().attr("asarray");
  auto nested = [&](nb::handle arrays) {
    nb::list lists;
    for (nb::handle array : arrays) lists.append(asarray(array).attr("tolist")());
    return lists;
  };
  nb::object block_sizes = self.attr("block_sizes");
  nb::dict d;
  d["type"] = kDictType;
  save_parameters(self, d);
  d["tau"] = nb::float_(self.attr("tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"}) d[key] = nb::int_(self.attr(key));
  // `save_parameters` skips the block layout, so it is written here: (5, 5, 3) becomes [5, 5, 3],
  // and None becomes an empty list, which is restored as an empty tuple.
  d["block_sizes"] = block_sizes.is_none() ? nb::list() : integer_list(block_sizes);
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

nb::object from_dict(const CallArgs& a) {
  nb::dict d = host::exact_dict(a[0], "d");
  nb::object monitor = module_attr("BlockwiseAssociationMonitor")(**restored_parameters(d));
  check_dropout(monitor.attr("dropout"));
  monitor.attr("tau") = converted(d, "tau", &PyFloat_Type);
  check_restored_tau(monitor.attr("tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"})
    monitor.attr(key) = converted(d, key, &PyLong_Type);
  nb::object block_sizes = monitor.attr("block_sizes");
  check_z_dim(monitor.attr("z_dim"), block_sizes);
  monitor.attr("s_engineer") =
      module_attr("NeuralFeatureEngineer").attr("from_dict")(required(d, "s_engineer"));
  check_context_widths(monitor);
  for (const char* key : {"z_means", "z_scales"}) {
    nb::list arrays;
    for (nb::handle entry : required(d, key)) arrays.append(host::asarray_float32(entry));
    check_restored_statistics(key, arrays, block_sizes);
    monitor.attr(key) = arrays;
  }
  nb::object inv_cov = stored(d, "inv_cov", nb::none());
  monitor.attr("inv_cov") =
      inv_cov.is_none() ? inv_cov : np().attr("asarray")(inv_cov, "dtype"_a = np().attr("float64"));
  if (!inv_cov.is_none()) {
    check_restored_inv_cov(monitor.attr("inv_cov"), block_sizes);
    check_inv_cov_is_psd(monitor.attr("inv_cov"));
  }
  // The stored state is checked against the network's names and shapes before the network
  // takes any memory; loading it into the memoryless network raises PyTorch's own errors.
  nb::object shapes = shapes_only_network(monitor);
  nb::object own_state = shapes.attr("state_dict")();
  nb::dict tensors;
  nb::object make_tensor = torch().attr("tensor");
  for (nb::handle item : required(d, "state_dict").attr("items")()) {
    nb::object name = item[0];
    tensors[name] = make_tensor(item[1], "dtype"_a = own_state[name].attr("dtype"));
    check_restored_weight(name, tensors[name]);
  }
  shapes.attr("load_state_dict")(tensors, "assign"_a = true);
  nb::object model = new_network(monitor).attr("to")(monitor.attr("_torch_device"));
  model.attr("load_state_dict")(tensors);
  model.attr("eval")();
  monitor.attr("_model") = model;
  return monitor;
}

}  // namespace zeptrel::kelvane
