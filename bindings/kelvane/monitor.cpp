// BlockwiseAssociationMonitor: configuration, device, block layout, and fit and scoring as the
// steps their docstrings name; which engine does the work is asked of the native plan.
#include <cstring>
#include <initializer_list>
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
using host::key;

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

// Puts a monitor back as it was when a fit that raises began: its attributes, and the context
// engineer, which fit refits in place and which may be the caller's own object, in the state it
// had (in place, so that every reference to it sees the old state again).
class FitRollback {
 public:
  FitRollback(nb::handle self, nb::handle engineer)
      : attributes_(host::instance_dict(self)),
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
      if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C during the copy
      nb::raise_from(e, PyExc_TypeError,
                     "fit keeps a copy of s_engineer to restore it should the fit fail, and "
                     "copy.deepcopy of this engineer failed");
    }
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
  if (self.attr(key("_model")).is_none() || !host::truthy(self.attr(key("z_means"))) ||
      !host::truthy(self.attr(key("z_scales"))) || self.attr(key("inv_cov")).is_none())
    host::raise(PyExc_RuntimeError, "Detector not fit/loaded");
  const std::int64_t threads = host::thread_count(a[3], "threads");
  nb::object S_eng =
      self.attr(key("s_engineer")).attr(key("transform"))(host::asarray_float32(a[1]));
  nb::object Z = host::asarray_float32(a[2]);
  check_score_inputs(self, S_eng, Z);
  const Decision<ScorePlan> native = plan_score_batch(self, S_eng);
  nb::object scores = native.plan ? score_batch_native(*native.plan, S_eng, Z, threads)
                                  : score_batch_torch(self, S_eng, Z);
  set_engine_report(self, "score", native.torch_reason);
  return scores;
}

namespace {

// obj.name(*args), the method looked up and called without a bound method object between;
// `kwnames` as vectorcall takes it (the names of the last arguments), or null.
nb::object call_method(const char* name, std::initializer_list<PyObject*> self_and_args,
                       PyObject* kwnames = nullptr) {
  const auto positional =
      self_and_args.size() - (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return host::checked(
      PyObject_VectorcallMethod(key(name), self_and_args.begin(), positional, kwnames));
}

// np.asarray(value, np.float32).reshape(1, -1)
nb::object one_row(nb::handle value) {
  static PyObject* const one = PyLong_FromLong(1);
  static PyObject* const minus_one = PyLong_FromLong(-1);
  nb::object array = host::asarray_float32(value);
  return call_method("reshape", {array.ptr(), one, minus_one});
}

}  // namespace

nb::object score(const CallArgs& a) {
  host::thread_count(a[3], "threads");
  nb::object S = one_row(a[1]);
  nb::object Z = one_row(a[2]);
  nb::object scores;
  if (host::own_method(a[0], key("score_batch"), state.score_batch)) {
    // The monitor's own score_batch, called as the function it is, without a method call.
    PyObject* const rows[] = {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()};
    scores = score_batch(CallArgs(rows, nullptr));
  } else {
    static PyObject* const threads_keyword = nb::make_tuple("threads").release().ptr();
    scores =
        call_method("score_batch", {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()}, threads_keyword);
  }
  // Through a C double: a NumPy float64 already counts as a float and would be kept as it is.
  return nb::float_(host::to_double(scores[nb::int_(0)], "score"));
}

void bind_slice_iterator(nb::module_& m) {
  nb::class_<SliceIterator>(m, "_SliceIterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &SliceIterator::advance);
}

}  // namespace zeptrel::kelvane
