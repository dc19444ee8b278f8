// BlockwiseAssociationMonitor: configuration, device, block layout, and fit and scoring as the
// steps their docstrings name; which engine does the work is asked of the native plan.
#include <string>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "host/torch_scopes.hpp"
#include "kelvane/kelvane.hpp"
#include "zeptrel/core/block_layout.hpp"
#include "zeptrel/core/constants.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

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

namespace {

// ---------------------------------------------------------------------------------------------
// Block layout

nb::object default_block_sizes(const CallArgs& a) {
  const std::int64_t z_dim = host::to_int64(a[0], "z_dim");
  nb::list sizes;
  for (std::int64_t size : core::default_block_sizes(z_dim)) sizes.append(size);
  return host::as_tuple(sizes);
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

nb::object iter_slices(const CallArgs& a) { return nb::cast(SliceIterator{nb::borrow(a[0])}); }

// Z[:, start:end] for one block's column range.
nb::object block_columns(nb::handle Z, const std::pair<nb::int_, nb::int_>& range) {
  return Z[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                          nb::slice(range.first, range.second, nb::none()))];
}

// The blocks of `Z` standardised with the given per-block statistics.
nb::list standardized_blocks(nb::handle block_sizes, nb::handle z_means, nb::handle z_scales,
                             nb::handle Z) {
  nb::object float32 = np().attr("float32");
  nb::list normed;
  std::size_t idx = 0;
  for (const auto& range : column_ranges(block_sizes)) {
    nb::object mean = z_means[nb::int_(idx)];
    nb::object scale = z_scales[nb::int_(idx)];
    normed.append(((block_columns(Z, range) - mean) / scale).attr("astype")(float32));
    ++idx;
  }
  return normed;
}

// One block's column means and scales, as float32 vectors.
std::pair<nb::object, nb::object> column_statistics(nb::handle block) {
  nb::object float32 = np().attr("float32");
  return {
      block.attr("mean")("axis"_a = 0).attr("astype")(float32),
      (block.attr("std")("axis"_a = 0) + nb::float_(core::kScaleEpsilon)).attr("astype")(float32)};
}

bool all_finite(nb::handle values) {
  return host::truthy(np().attr("isfinite")(values).attr("all")());
}

nb::object normalize_blocks(const CallArgs& a) {
  nb::handle self = a[0];
  return standardized_blocks(self.attr("block_sizes"), self.attr("z_means"), self.attr("z_scales"),
                             a[1]);
}

// The per-block statistics of the fitting data, in block order: (means, scales). They stay in
// NumPy: its summation order depends on the array's memory layout, and the core does not
// reproduce it. Activations of 1e19 and more overflow the float32 variance, which would leave the
// block with infinite scales and the monitor blind to it; such a block is computed again in float64.
std::pair<nb::list, nb::list> block_statistics(nb::handle block_sizes, nb::handle Z) {
  nb::list means, scales;
  for (const auto& range : column_ranges(block_sizes)) {
    nb::object block = block_columns(Z, range);
    auto [mean, scale] = column_statistics(block);
    if (!all_finite(mean) || !all_finite(scale))
      std::tie(mean, scale) = column_statistics(block.attr("astype")(np().attr("float64")));
    means.append(mean);
    scales.append(scale);
  }
  return {means, scales};
}

nb::object sum_of(nb::handle values) {
  nb::object total = nb::int_(0);
  for (nb::handle v : values) total = total + nb::borrow(v);
  return total;
}

// ---------------------------------------------------------------------------------------------
// Configuration and device

nb::object resolve_device(nb::handle device) {
  nb::str text = host::exact_str(device, "device");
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
  host::exact_str(a[1], "device");
  self.attr("device") = a[1];
  nb::object torch_device = resolve_device(a[1]);
  self.attr("_torch_device") = torch_device;
  nb::object model = self.attr("_model");
  if (!model.is_none()) self.attr("_model") = model.attr("to")(torch_device);
  return nb::borrow(self);
}

nb::object monitor_init(const CallArgs& a) {
  nb::handle self = a[0];
  assign_parameters(self, a);
  for (const char* name : {"tau", "s_dim", "z_dim", "input_dim"}) self.attr(name) = nb::none();
  self.attr("s_engineer") = module_attr("NeuralFeatureEngineer")();
  self.attr("z_means") = nb::list();
  self.attr("z_scales") = nb::list();
  self.attr("_model") = nb::none();
  self.attr("inv_cov") = nb::none();
  self.attr("_torch_device") = resolve_device(self.attr("device"));
  for (const char* report :
       {"fit_engine", "fit_fallback_reason", "score_engine", "score_fallback_reason"})
    self.attr(report) = nb::none();
  self.attr("training_losses") = nb::list();
  return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Fitting and scoring

// The engine that did the work, for users to read in `<what>_engine`, and in
// `<what>_fallback_reason` why the PyTorch path ran (None when the native engine did).
void set_engine_report(nb::handle self, const char* what, const char* torch_reason) {
  const std::string prefix(what);
  self.attr((prefix + "_engine").c_str()) = torch_reason ? "pytorch" : "native";
  self.attr((prefix + "_fallback_reason").c_str()) =
      torch_reason ? nb::object(nb::str(torch_reason)) : nb::object(nb::none());
}

// Puts a monitor back as it was when a fit that raises began: its attributes, and the context
// engineer, which fit refits in place and which may be the caller's own object, in the state it
// had (in place, so that every reference to it sees the old state again).
class FitRollback {
 public:
  FitRollback(nb::handle self, nb::handle engineer)
      : attributes_(instance_dict(self)),
        before_(nb::steal(PyDict_Copy(attributes_.ptr()))),
        engineer_(nb::borrow(engineer)),
        engineer_before_(snapshot_of(engineer)) {}
  FitRollback(const FitRollback&) = delete;
  FitRollback& operator=(const FitRollback&) = delete;

  void keep() { kept_ = true; }

  ~FitRollback() {
    if (kept_) return;
    nb::error_scope keep_pending_error;
    try {
      PyDict_Clear(attributes_.ptr());
      if (PyDict_Update(attributes_.ptr(), before_.ptr()) != 0) throw nb::python_error();
      restore_engineer();
    } catch (...) {
      PyErr_Clear();  // the fit's own error is the one to report
    }
  }

 private:
  static nb::object snapshot_of(nb::handle engineer) {
    try {
      return nb::module_::import_("copy").attr("deepcopy")(engineer);
    } catch (nb::python_error& e) {
      nb::raise_from(e, PyExc_TypeError,
                     "fit keeps a copy of s_engineer to restore it should the fit fail, and "
                     "copy.deepcopy of this engineer failed");
    }
  }

  static nb::object instance_dict(nb::handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    return nb::steal(dict);
  }

  void restore_engineer() {
    const bool in_place = Py_TYPE(engineer_before_.ptr()) == Py_TYPE(engineer_.ptr()) &&
                          nb::hasattr(engineer_, "__dict__") &&
                          nb::hasattr(engineer_before_, "__dict__");
    if (!in_place) {  // no instance dictionary to restore: the copy takes the engineer's place
      attributes_["s_engineer"] = engineer_before_;
      return;
    }
    nb::object state = engineer_.attr("__dict__");
    state.attr("clear")();
    state.attr("update")(engineer_before_.attr("__dict__"));
  }

  nb::object attributes_, before_, engineer_, engineer_before_;
  bool kept_ = false;
};

nb::object fit(const CallArgs& a) {
  nb::handle self = a[0];
  // Refusals that need no training come before anything is trained or changed: a step below one
  // would never advance through the data (or would skip it entirely); a threshold quantile that
  // NumPy refuses (asked of NumPy itself, so the error is the one calibration would raise); the
  // covariance estimator, whose import can fail or, under a memory limit, never finish.
  nb::object batch_size = self.attr("batch_size");
  if (host::to_saturated_int64(batch_size, "batch_size") < 1)
    host::raise(PyExc_ValueError, "batch_size must be at least 1 to train, got %S",
                batch_size.ptr());
  nb::object tau_quantile = self.attr("tau_quantile");
  np().attr("quantile")(np().attr("zeros")(1), tau_quantile);
  nb::object ledoit_wolf = nb::module_::import_("sklearn.covariance").attr("LedoitWolf");
  nb::object bar_class = host::truthy(a[3]) ? progress_bar_class() : nb::none();
  const std::int64_t threads = host::thread_count(a[4], "threads");

  // Everything below is computed into locals; the monitor changes only once training is done,
  // and a fit that raises leaves it as it was.
  nb::object engineer = self.attr("s_engineer");
  FitRollback rollback(self, engineer);
  nb::object S = host::asarray_float32(a[1]);
  nb::object Z = host::asarray_float32(a[2]);
  check_fit_inputs(S, Z);
  nb::object s_dim = nb::int_(S.attr("shape")[1]);
  nb::object z_dim = nb::int_(Z.attr("shape")[1]);
  nb::object block_sizes = self.attr("block_sizes");
  if (block_sizes.is_none()) block_sizes = module_attr("_default_block_sizes")(z_dim);
  if (sum_of(block_sizes).not_equal(z_dim))
    host::raise(PyExc_ValueError, "Block sizes %S do not sum to z_dim=%S", block_sizes.ptr(),
                z_dim.ptr());
  check_trainable_layout(block_sizes);

  // Seed PyTorch and NumPy from random_state, then everything that draws from them up to the new
  // network's initial weights; the training run goes on from a private copy of the generator.
  nb::object device = self.attr("_torch_device");
  const bool on_cpu = nb::str("cpu").equal(device.attr("type"));
  nb::object S_eng, input_dim, model, generator = nb::none();
  std::pair<nb::list, nb::list> statistics;
  nb::list Z_blocks;
  {
    host::GilSafeLock seeding(global_generator_mutex());
    nb::object random_state = self.attr("random_state");
    torch().attr("manual_seed")(random_state);
    np().attr("random").attr("seed")(random_state);
    S_eng = engineer.attr("fit_transform")(S);
    input_dim = nb::int_(S_eng.attr("shape")[1]);
    statistics = block_statistics(block_sizes, Z);
    Z_blocks = standardized_blocks(block_sizes, statistics.first, statistics.second, Z);
    model = module_attr("_BlockPredictor")(
                "input_dim"_a = input_dim, "hidden"_a = self.attr("hidden"),
                "block_sizes"_a = block_sizes, "context_dim"_a = self.attr("context_dim"),
                "dropout"_a = self.attr("dropout"))
                .attr("to")(device);
    if (on_cpu) generator = private_generator();
  }

  // Train the new block predictor, one CPU thread meanwhile.
  TrainingRun run(generator, bar_class, training_epochs(self));
  Decision<FitPlan> native = plan_fit(self, input_dim, S_eng, Z_blocks, model, block_sizes);
  if (native.plan) native.plan->config.threads = threads;
  std::optional<nb::object> residuals =
      native.plan ? fit_native(self, model, *native.plan, S_eng, Z_blocks, on_cpu, run)
                  : fit_torch(self, model, device, S_eng, Z_blocks, on_cpu, run);
  run.finish();
  if (!residuals) host::raise(PyExc_RuntimeError, kFailedToTrain);

  // Calibrate: the inverse residual covariance (Ledoit-Wolf); then, with the new state in place,
  // tau from the training scores, which go through score_batch as every later score does.
  // Without the precision matrix, which nothing reads: covariance_ is the same either way.
  nb::object cov =
      ledoit_wolf("store_precision"_a = false).attr("fit")(*residuals).attr("covariance_");
  nb::object inv_cov = np().attr("linalg").attr("inv")(cov);
  self.attr("s_dim") = s_dim;
  self.attr("z_dim") = z_dim;
  self.attr("block_sizes") = block_sizes;
  self.attr("input_dim") = input_dim;
  self.attr("z_means") = statistics.first;
  self.attr("z_scales") = statistics.second;
  self.attr("_model") = model;
  self.attr("inv_cov") = inv_cov;
  nb::object scores = self.attr("score_batch")(S, Z);
  self.attr("tau") = nb::float_(np().attr("quantile")(scores, tau_quantile));
  set_engine_report(self, "fit", native.torch_reason);
  self.attr("training_losses") = run.losses;
  rollback.keep();
  return scores;
}

nb::object score_batch(const CallArgs& a) {
  nb::handle self = a[0];
  if (self.attr("_model").is_none() || !host::truthy(self.attr("z_means")) ||
      !host::truthy(self.attr("z_scales")) || self.attr("inv_cov").is_none())
    host::raise(PyExc_RuntimeError, "Detector not fit/loaded");
  const std::int64_t threads = host::thread_count(a[3], "threads");
  nb::object S_eng = self.attr("s_engineer").attr("transform")(host::asarray_float32(a[1]));
  nb::object Z = host::asarray_float32(a[2]);
  check_score_inputs(self, S_eng, Z);
  const Decision<ScorePlan> native = plan_score_batch(self, S_eng);
  nb::object scores = native.plan ? score_batch_native(*native.plan, S_eng, Z, threads)
                                  : score_batch_torch(self, S_eng, Z);
  set_engine_report(self, "score", native.torch_reason);
  return scores;
}

nb::object score(const CallArgs& a) {
  host::thread_count(a[3], "threads");
  nb::object S = host::asarray_float32(a[1]).attr("reshape")(1, -1);
  nb::object Z = host::asarray_float32(a[2]).attr("reshape")(1, -1);
  nb::object scores = nb::handle(a[0]).attr("score_batch")(S, Z, "threads"_a = a[3]);
  // Through a C double: a NumPy float64 already counts as a float and would be kept as it is.
  return nb::float_(host::to_double(scores[nb::int_(0)], "score"));
}

// The class docstring around its Parameters section, which the parameter table writes.
const char* kMonitorIntro =
    "Context-conditioned blockwise monitor.\n\n"
    "Keeps the Zeptrel idea intact by preserving the association between S, the input or batch\n"
    "context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.\n\n"
    "In plain words: on clean data the monitor learns which activations Z to expect for a given\n"
    "context S, and how far they normally stray from that expectation. It then scores each new\n"
    "sample by how far its activations depart from what its own context predicts: a sample whose\n"
    "activations do not fit its input scores high.\n\n"
    "How `fit` learns and `score_batch` scores:\n\n"
    "1. Z is cut into consecutive column blocks (`block_sizes`), for example one block per\n"
    "   watched layer, and every block is standardised with its column means and spreads.\n"
    "2. The context feature engineer `s_engineer` turns S into features, from which a small\n"
    "   network (a shared trunk, a context layer and one head per block) predicts every\n"
    "   standardised block.\n"
    "3. The residuals of the fitting data (each block minus its prediction, all blocks side by\n"
    "   side) give a Ledoit-Wolf shrunk covariance; its inverse is `inv_cov`, so correlations\n"
    "   within and across blocks count.\n"
    "4. A sample's score is the Mahalanobis-type distance r @ inv_cov @ r of its joined\n"
    "   residuals r: near zero when the activations are as predicted, large when they depart\n"
    "   from the prediction in directions where clean residuals seldom go.\n"
    "5. The threshold `tau` is the `tau_quantile` of the training scores, so about a fraction\n"
    "   1 - tau_quantile of clean samples like the fitting data score above it.\n\n"
    "Use it to watch a trained network at run time and flag inputs whose internal response does\n"
    "not match what is normal for them: inputs from a shifted distribution, corrupted or\n"
    "adversarial ones, a broken preprocessing step, or layers (or grouped updates) that behave\n"
    "differently than during calibration. Fit it on data the network handles well; how layer\n"
    "outputs become columns of Z (flattening, pooling) and what describes an input in S are\n"
    "the caller's choice. A score above `tau` says \"unusual for this context\", not why.";

const char* kMonitorAttributes =
    "Attributes\n"
    "----------\n"
    "s_dim : int or None\n"
    "    Number of columns of S at the last `fit`; None until fitted.\n"
    "z_dim : int or None\n"
    "    Number of columns of Z at the last `fit`; None until fitted.\n"
    "input_dim : int or None\n"
    "    Number of engineered context features, the network's input width; None until fitted.\n"
    "block_sizes : tuple of int or None\n"
    "    Widths of the blocks of Z in column order; `fit` fills it when it is None.\n"
    "z_means : list of ndarray of shape (block_sizes[k],)\n"
    "    Column means of each block of the fitting Z, float32; empty until fitted.\n"
    "z_scales : list of ndarray of shape (block_sizes[k],)\n"
    "    Column population standard deviations plus 1e-6 of each block, float32; empty until\n"
    "    fitted.\n"
    "inv_cov : ndarray of shape (z_dim, z_dim) or None\n"
    "    Inverse of the Ledoit-Wolf covariance of the training residuals; None until fitted.\n"
    "tau : float or None\n"
    "    Score threshold, the `tau_quantile` of the training scores; None until fitted.\n"
    "s_engineer : NeuralFeatureEngineer\n"
    "    Turns S into the engineered context; learnt by `fit`, restored by `from_dict`.\n"
    "_model : _BlockPredictor or None\n"
    "    The trained block predictor network (in evaluation mode, on the compute device);\n"
    "    None until fitted. Not meant to be replaced by callers.\n\n"
    "See Also\n"
    "--------\n"
    "zeptrel.core.instrumentor.AutoInstrumentor : Captures the layer outputs that make up Z.\n"
    "zeptrel.core.tolvern.NeuralFeatureEngineer : The context feature engineer.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from zeptrel.core.kelvane import BlockwiseAssociationMonitor\n"
    ">>> rng = np.random.default_rng(0)\n"
    ">>> S = rng.normal(size=(512, 4)).astype(np.float32)\n"
    ">>> Z = np.tanh(S @ rng.normal(size=(4, 12))).astype(np.float32)\n"
    ">>> monitor = BlockwiseAssociationMonitor(epochs=30, block_sizes=(4, 4, 4))\n"
    ">>> train_scores = monitor.fit(S, Z)\n"
    ">>> shuffled = monitor.score_batch(S[:100], Z[100:200])  # activations of other inputs\n"
    ">>> bool(np.mean(shuffled > monitor.tau) > 0.5)\n"
    "True";

std::string monitor_doc() {
  return std::string(kMonitorIntro) + "\n\n" + parameters_doc() + "\n\n" + kMonitorAttributes;
}

}  // namespace

void init_monitor(nb::module_& m) {
  auto function = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::function(kModule, std::move(declaration), impl);
  };
  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::method(kModule, std::move(declaration), impl);
  };

  nb::class_<SliceIterator>(m, "_SliceIterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &SliceIterator::advance);

  m.attr("_default_block_sizes") = function(
      {"_default_block_sizes",
       {{"z_dim", "int"}},
       "Tuple[int, ...]",
       "Default split of z_dim activation columns into consecutive blocks summing to z_dim.\n\n"
       "`fit` uses it when the monitor was built with block_sizes=None. Widths of ten or more\n"
       "are cut into blocks of five, with the rest as a last, narrower block ((5, 5, 2) for\n"
       "12, (5, 5, 5, 1) for 16); 4, 6 and 8 columns give blocks of two, and other widths\n"
       "below ten one block ((9,) for 9).\n\n"
       "Parameters\n"
       "----------\n"
       "z_dim : int\n"
       "    Number of columns of Z; any number is taken by integer conversion.\n\n"
       "Returns\n"
       "-------\n"
       "block_sizes : tuple of int\n"
       "    Block widths in column order; they sum to z_dim.\n\n"
       "Raises\n"
       "------\n"
       "TypeError\n"
       "    If z_dim is not a number.\n"
       "OverflowError\n"
       "    If z_dim does not fit in a 64-bit integer."},
      default_block_sizes);

  nb::dict ns;
  ns["__init__"] =
      method({"BlockwiseAssociationMonitor.__init__", monitor_parameters(), "None",
              "Store the configuration; nothing is learnt until `fit`.\n\n"
              "Every parameter is described in the class docstring:\n"
              "help(BlockwiseAssociationMonitor).\n\n"
              "Raises\n"
              "------\n"
              "TypeError\n"
              "    If an integer or real parameter gets something that is not a number, or\n"
              "    hidden, device or block_sizes is not exactly of its type (a tuple, a str,\n"
              "    a tuple or None; lists and subclasses are refused). Nothing is set then."},
             monitor_init);
  ns["_resolve_device"] = host::static_method(function(
      {"BlockwiseAssociationMonitor._resolve_device",
       {{"device", "str"}},
       "torch.device",
       "The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)\n"
       "starts with 'cuda' and CUDA is available, else the CPU."},
      resolve_device_method));
  ns["set_device"] = method(
      {"BlockwiseAssociationMonitor.set_device",
       {{"device", "str"}},
       "'BlockwiseAssociationMonitor'",
       "Switch the compute device, moving the network if there is one; returns the monitor.\n\n"
       "The new device also holds for later fits, scoring and restoring. The block\n"
       "statistics and inv_cov are NumPy arrays and stay where they are.\n\n"
       "Parameters\n"
       "----------\n"
       "device : str\n"
       "    Device to compute on, as `torch.device` names it (\"cpu\", \"cuda\", \"cuda:1\").\n"
       "    A CUDA device is used only when the name, trimmed and lower-cased, starts with\n"
       "    \"cuda\" and CUDA is available; any other name means the CPU, without a warning.\n\n"
       "Returns\n"
       "-------\n"
       "self : BlockwiseAssociationMonitor\n"
       "    The monitor itself, so that calls can be chained.\n\n"
       "Raises\n"
       "------\n"
       "TypeError\n"
       "    If device is not exactly a str; nothing changes then.\n"
       "RuntimeError\n"
       "    If PyTorch refuses a CUDA device name it is given (\"cuda:x\", say, on a machine\n"
       "    with CUDA). The `device` attribute already holds the new name then, while the\n"
       "    compute device and the network stay as they were."},
      set_device);
  ns["_iter_slices"] = method({"BlockwiseAssociationMonitor._iter_slices",
                               {},
                               "Iterable[tuple[int, int]]",
                               "Yield the (start, end) column range of every block, in order."},
                              iter_slices);
  nb::object own_normalize =
      method({"BlockwiseAssociationMonitor._normalize_blocks",
              {{"Z", "np.ndarray"}},
              "list[np.ndarray]",
              "Cut Z into its blocks and standardise each with the fitted statistics."},
             normalize_blocks);
  state.normalize_blocks = keep(own_normalize);
  ns["_normalize_blocks"] = own_normalize;
  auto threads_param = [] { return host::Param{"threads", "int", nb::int_(1), true}; };
  ns["fit"] = method(
      {"BlockwiseAssociationMonitor.fit",
       {{"S", "np.ndarray"},
        {"Z", "np.ndarray"},
        {"progress", "bool", nb::bool_(false), true},
        threads_param()},
       nullptr,
       "Fit the monitor on clean data and return the training scores.\n\n"
       "Seeds PyTorch and NumPy from `random_state`, fixes the block layout, fits the context\n"
       "engineer, standardises every block, trains a new block predictor with AdamW and early\n"
       "stopping (PyTorch limited to one CPU thread meanwhile), then estimates the inverse\n"
       "residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.\n"
       "S and Z may be any array-like; each is converted once to a C-ordered float32 array, so\n"
       "every layout and dtype fits exactly as that array does. They must have the same number\n"
       "of rows (ValueError, before anything changes). fit warns (UserWarning, changing no\n"
       "result) about columns of Z or S that are constant on the fitting rows, and about fewer\n"
       "than 5 rows per column of Z, too few to trust the covariance and so tau.\n\n"
       "The native engine trains when all of these hold, PyTorch itself otherwise: the monitor\n"
       "computes on the CPU; `_use_native_engine` is unset or true; `input_dim`, `hidden`,\n"
       "`block_sizes` and `context_dim` are integers (tuples of them) that the engine takes; the\n"
       "engineered context and the standardised blocks are float32 matrices of the layout's\n"
       "widths; the network is the plain block predictor (its own class, forward and layers, no\n"
       "hook on it or global, no PyTorch function or dispatch mode active); and lr,\n"
       "weight_decay, dropout, batch_size and random_state are settings the engine takes. Both\n"
       "start from the same weights (the network built under the seed) and batch orders\n"
       "(torch.randperm), but the native engine draws dropout masks from its own generator,\n"
       "seeded from `random_state`: fits are reproducible on each engine, and the same settings\n"
       "can give different monitors on the two. Ctrl-C interrupts a long fit. After a fit,\n"
       "`fit_engine` names the engine that trained (\"native\" or \"pytorch\"),\n"
       "`fit_fallback_reason` says why PyTorch did (None otherwise) and `training_losses` holds\n"
       "the mean training loss of every epoch.\n\n"
       "A fit that raises leaves every attribute as it was, the context engineer's state\n"
       "included. Fits of different monitors may run in several threads at once: each gives the\n"
       "monitor it gives alone, and PyTorch's thread count returns to its value before the first.\n"
       "With `progress=True` a tqdm bar (which needs the tqdm package) shows the epochs, the\n"
       "loss and the best loss; nothing is printed otherwise.\n\n"
       "Parameters\n"
       "----------\n"
       "S : array_like of shape (n, s_dim)\n"
       "    Context of n clean samples; converted to float32.\n"
       "Z : array_like of shape (n, z_dim)\n"
       "    Their activations (row i belongs to row i of S); converted to float32. The block\n"
       "    layout must sum to z_dim.\n"
       "progress : bool, keyword-only, default=False\n"
       "    Show a tqdm progress bar of the epochs, the loss and the best loss.\n"
       "threads : int, keyword-only, default=1\n"
       "    Native threads that share each training step's head work, from 512 activation\n"
       "    columns on; 0 means every core this process may run on (its affinity mask). The\n"
       "    fitted monitor is bit-identical for every count. The PyTorch path ignores it.\n\n"
       "Returns\n"
       "-------\n"
       "scores : ndarray of shape (n,)\n"
       "    float64 training scores; `tau` is their `tau_quantile` quantile.\n\n"
       "Raises\n"
       "------\n"
       "ValueError\n"
       "    \"Block sizes ... do not sum to z_dim=...\", S and Z with different row counts,\n"
       "    batch_size below 1, tau_quantile outside [0, 1], or threads negative.\n"
       "RuntimeError\n"
       "    \"Association monitor failed to train\" when no epoch gave a finite loss (epochs\n"
       "    below 1, NaN or infinity in the data, an empty block: see the exception's cause).\n"
       "TypeError\n"
       "    If threads is not an integer, or the context engineer cannot be copied.\n"
       "ImportError\n"
       "    If scikit-learn, or tqdm with progress=True, cannot be imported.\n"
       "KeyboardInterrupt\n"
       "    On Ctrl-C; like every failure it leaves the monitor as it was."},
      fit);
  ns["score_batch"] = method(
      {"BlockwiseAssociationMonitor.score_batch",
       {{"S", "np.ndarray"}, {"Z", "np.ndarray"}, threads_param()},
       "np.ndarray",
       "Score n samples: the squared Mahalanobis length, under `inv_cov`, of each row's joined\n"
       "block residuals (standardised activations minus the means predicted from the context).\n"
       "Returns a new float64 array of n scores; the quadratic form is taken in double precision.\n"
       "S and Z may be any array-like, converted once to C-ordered float32 arrays.\n\n"
       "S and Z must have the same number of rows and Z at least the layout's columns (columns\n"
       "past it are ignored); otherwise ValueError, the same on both engines. A row whose score is\n"
       "not a finite number (NaN or infinity in its S or Z, or an overflow inside the\n"
       "computation) scores +inf, so that it crosses any threshold; other rows are unaffected.\n"
       "Afterwards `score_engine` names the engine that scored (\"native\" or \"pytorch\") and\n"
       "`score_fallback_reason` says why PyTorch did (None otherwise).\n\n"
       "Parameters\n"
       "----------\n"
       "S : array_like of shape (n, s_dim)\n"
       "    Context of the n samples; converted to float32.\n"
       "Z : array_like of shape (n, z_dim) or wider\n"
       "    Their activations; converted to float32.\n"
       "threads : int, keyword-only, default=1\n"
       "    Native threads that share the rows, with the GIL released; 0 means every core this\n"
       "    process may run on (its affinity mask). Scores are bit-identical for every count,\n"
       "    and Ctrl-C still interrupts a long batch. Counts beyond 256 are taken as 256. The\n"
       "    PyTorch path (see `fit` for when it runs) accepts the argument and ignores it.\n\n"
       "Returns\n"
       "-------\n"
       "scores : ndarray of shape (n,)\n"
       "    float64 scores in row order.\n\n"
       "Raises\n"
       "------\n"
       "RuntimeError\n"
       "    If the monitor is neither fitted nor restored (\"Detector not fit/loaded\").\n"
       "TypeError\n"
       "    If threads is not an integer.\n"
       "ValueError\n"
       "    If threads is negative, or the shapes of S and Z do not fit each other or the layout."},
      score_batch);
  ns["score"] =
      method({"BlockwiseAssociationMonitor.score",
              {{"s", "np.ndarray"}, {"z", "np.ndarray"}, threads_param()},
              "float",
              "Score one sample; `s` and `z` are flattened into one row each.\n\n"
              "Parameters\n"
              "----------\n"
              "s : array_like\n"
              "    Context of the sample, flattened into one row.\n"
              "z : array_like\n"
              "    Its activations, flattened into one row.\n"
              "threads : int, keyword-only, default=1\n"
              "    Passed on to `score_batch`; one row never needs more than one thread.\n\n"
              "Returns\n"
              "-------\n"
              "score : float\n"
              "    The sample's score, +inf when it is not a finite number.\n\n"
              "Raises\n"
              "------\n"
              "RuntimeError, TypeError, ValueError\n"
              "    As `score_batch` raises them."},
             score);
  ns["to_dict"] =
      method({"BlockwiseAssociationMonitor.to_dict",
              {},
              "Dict[str, Any]",
              "Save the fitted monitor as a plain dictionary of host values (22 keys).\n\n"
              "Returns\n"
              "-------\n"
              "d : dict\n"
              "    Tagged \"blockwise_association_monitor_v1\"; only host lists, numbers and\n"
              "    strings, so json.dumps takes it. `device` is saved as \"cpu\".\n\n"
              "Raises\n"
              "------\n"
              "RuntimeError\n"
              "    If the monitor is not fitted (\"Detector not fit\")."},
             to_dict);
  ns["from_dict"] = host::static_method(function(
      {"BlockwiseAssociationMonitor.from_dict",
       {{"d", "Dict[str, Any]"}},
       "'BlockwiseAssociationMonitor'",
       "Rebuild a ready monitor from a dictionary written by to_dict.\n\n"
       "Values that would score garbage are refused with ValueError naming the key (and the\n"
       "state entry): a tau that is not finite; NaN or infinity in a weight, `inv_cov`, `z_means`\n"
       "or `z_scales`; scales that are zero, negative or subnormal; statistics or an `inv_cov`\n"
       "whose shapes do not fit the block layout. The dictionary is only read.\n\n"
       "Parameters\n"
       "----------\n"
       "d : dict\n"
       "    A dictionary written by `to_dict` (exactly a dict, not a subclass).\n\n"
       "Returns\n"
       "-------\n"
       "monitor : BlockwiseAssociationMonitor\n"
       "    A new monitor, ready to score.\n\n"
       "Raises\n"
       "------\n"
       "TypeError\n"
       "    If d is not a dict, or a value has the wrong type.\n"
       "KeyError\n"
       "    If a key the monitor needs is missing.\n"
       "ValueError\n"
       "    If a value is corrupted; the message names the key.\n"
       "RuntimeError\n"
       "    PyTorch's size-mismatch error for weights of the wrong shape."},
      from_dict));
  m.attr("BlockwiseAssociationMonitor") =
      host::make_class(kModule, "BlockwiseAssociationMonitor", ns, monitor_doc().c_str());
}

}  // namespace zeptrel::kelvane
