// BlockwiseAssociationMonitor: configuration, device, block layout, and fit and scoring as the
// steps their docstrings name; which engine does the work is asked of the native plan.
#include <cstring>
#include <tuple>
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
    nb::object z_block = block_columns(Z, range);
    nb::object mean = z_means[nb::int_(idx)];
    nb::object scale = z_scales[nb::int_(idx)];
    normed.append(((z_block - mean) / scale).attr("astype")(float32));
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

// The CUDA device is built from the name as the test read it, trimmed and lower-cased: " CUDA:1"
// means cuda:1, where PyTorch refuses the name as given.
nb::object resolve_device(nb::handle device) {
  nb::str text = host::exact_str(device, "device");
  nb::object requested = text.attr("strip")().attr("lower")();
  nb::object torch_device = torch().attr("device");
  if (nb::cast<bool>(requested.attr("startswith")("cuda")) &&
      nb::cast<bool>(torch().attr("cuda").attr("is_available")()))
    return torch_device(requested);
  return torch_device("cpu");
}

nb::object resolve_device_method(const CallArgs& a) { return resolve_device(a[0]); }

// All or nothing: the device is resolved and the network moved before any attribute changes, and
// a network that fails to move is moved back where it was.
nb::object set_device(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object torch_device = resolve_device(a[1]);
  nb::object model = self.attr("_model");
  if (!model.is_none()) {
    try {
      model = model.attr("to")(torch_device);
    } catch (nb::python_error&) {
      try {
        model.attr("to")(self.attr("_torch_device"));
      } catch (nb::python_error&) {  // the move's own error is the one to report
      }
      throw;
    }
  }
  self.attr("device") = a[1];
  self.attr("_torch_device") = torch_device;
  self.attr("_model") = model;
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
// engineer, which fit refits in place and which may be the caller's own object, with the instance
// attributes it had (restored in place, so that every reference to it sees the old state again).
// The engineer's attributes are kept shallowly: an engineer's fit_transform that replaces what it
// learnt, as NeuralFeatureEngineer does, is undone, whatever those values are.
class FitRollback {
 public:
  FitRollback(nb::handle self, nb::handle engineer)
      : self_(nb::borrow(self)),
        attributes_(host::instance_dict(self)),
        before_(copy_of(attributes_)),
        engineer_attributes_(nb::hasattr(engineer, "__dict__") ? host::instance_dict(engineer)
                                                               : nb::object()),
        engineer_before_(copy_of(engineer_attributes_)) {}
  FitRollback(const FitRollback&) = delete;
  FitRollback& operator=(const FitRollback&) = delete;

  // Sets the attributes `values` names for as long as `body` runs, then puts back what the
  // monitor held when the fit began; returns body's result.
  template <typename Body>
  nb::object with_attributes(std::initializer_list<std::pair<const char*, nb::handle>> values,
                             Body&& body) {
    for (const auto& [name, value] : values) self_.attr(name) = value;
    nb::object result = body();
    for (const auto& [name, value] : values) {
      PyObject* held = PyDict_GetItemString(before_.ptr(), name);
      if (held)
        self_.attr(name) = nb::handle(held);
      else if (PyObject_DelAttrString(self_.ptr(), name) != 0)
        throw nb::python_error();
    }
    return result;
  }

  void keep() { kept_ = true; }

  ~FitRollback() {
    if (kept_) return;
    nb::error_scope keep_pending_error;
    restore(attributes_, before_);
    if (engineer_attributes_.is_valid()) restore(engineer_attributes_, engineer_before_);
  }

 private:
  static nb::object copy_of(nb::handle dict) {
    return dict.is_valid() ? host::checked(PyDict_Copy(dict.ptr())) : nb::object();
  }
  static void restore(nb::handle dict, nb::handle saved) {
    PyDict_Clear(dict.ptr());
    if (PyDict_Update(dict.ptr(), saved.ptr()) != 0)
      PyErr_Clear();  // the fit's own error is the one to report
  }

  nb::object self_, attributes_, before_, engineer_attributes_, engineer_before_;
  bool kept_ = false;
};

nb::object fit(const CallArgs& a) {
  nb::handle self = a[0];
  // Seeding comes before anything else, so that a fit refused below leaves the generators seeded.
  FitStream stream(self.attr("random_state"));
  // Refusals that need no training come before anything is trained or changed: a step below one
  // would never advance through the data (or would skip it entirely); a threshold quantile that
  // NumPy refuses (asked of NumPy itself, so the error is the one calibration would raise); the
  // covariance estimator, whose import can fail or, under a memory limit, never finish.
  if (training_batch_size(self) < 1)
    host::raise(PyExc_ValueError, "batch_size must be at least 1 to train, got %S",
                self.attr("batch_size").ptr());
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

  nb::object S_eng = stream.draw(true, [&] { return engineer.attr("fit_transform")(S); });
  nb::object input_dim = nb::int_(S_eng.attr("shape")[1]);
  auto [z_means, z_scales] = block_statistics(block_sizes, Z);
  // The monitor's _normalize_blocks, a subclass's own included, standardises with the new
  // statistics, which the monitor holds only while it runs.
  nb::object Z_blocks = rollback.with_attributes({{"s_dim", s_dim},
                                                  {"z_dim", z_dim},
                                                  {"block_sizes", block_sizes},
                                                  {"input_dim", input_dim},
                                                  {"z_means", z_means},
                                                  {"z_scales", z_scales}},
                                                 [&] { return self.attr("_normalize_blocks")(Z); });
  nb::object device = self.attr("_torch_device");
  nb::object model = stream.draw(!plain_construction(), [&] {
    return module_attr("_BlockPredictor")(
               "input_dim"_a = input_dim, "hidden"_a = self.attr("hidden"),
               "block_sizes"_a = block_sizes, "context_dim"_a = self.attr("context_dim"),
               "dropout"_a = self.attr("dropout"))
        .attr("to")(device);
  });

  // Train the new block predictor (the PyTorch path on one CPU thread meanwhile).
  const bool on_cpu = nb::str("cpu").equal(device.attr("type"));
  TrainingRun run(on_cpu ? &stream : nullptr, bar_class, training_epochs(self));
  Decision<FitPlan> native = plan_fit(self, input_dim, S_eng, Z_blocks, model, block_sizes);
  if (native.plan) native.plan->config.threads = threads;
  std::optional<nb::object> residuals =
      native.plan ? fit_native(self, model, *native.plan, S_eng, Z_blocks, run)
                  : fit_torch(self, model, device, S_eng, Z_blocks, on_cpu, run);
  run.finish();
  if (!residuals) raise_failed_training(self, S, Z, S_eng, Z_blocks, run.losses);

  // Calibrate: the inverse residual covariance (Ledoit-Wolf); then, with the new state in place,
  // tau from the training scores, which go through score_batch as every later score does.
  // Without the precision matrix, which nothing reads: covariance_ is the same either way.
  nb::object cov =
      ledoit_wolf("store_precision"_a = false).attr("fit")(*residuals).attr("covariance_");
  nb::object inv_cov = inverse_residual_covariance(cov);
  self.attr("s_dim") = s_dim;
  self.attr("z_dim") = z_dim;
  self.attr("block_sizes") = block_sizes;
  self.attr("input_dim") = input_dim;
  self.attr("z_means") = z_means;
  self.attr("z_scales") = z_scales;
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

// np.asarray(value, np.float32), refused when it holds several samples, .reshape(1, -1)
nb::object one_row(nb::handle self, nb::handle value, const char* name, const char* width) {
  static PyObject* const one = PyLong_FromLong(1);
  static PyObject* const minus_one = PyLong_FromLong(-1);
  nb::object array = host::asarray_float32(value);
  check_one_sample(name, array, self.attr(key(width)));
  return call_method("reshape", {array.ptr(), one, minus_one});
}

}  // namespace

nb::object score(const CallArgs& a) {
  host::thread_count(a[3], "threads");
  nb::object S = one_row(a[0], a[1], "s", "s_dim");
  nb::object Z = one_row(a[0], a[2], "z", "z_dim");
  nb::object scores;
  if (host::own_method(a[0], key("score_batch"), state.score_batch)) {
    // The monitor's own score_batch, called as the function it is, without a method call.
    PyObject* const rows[] = {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()};
    scores = score_batch(CallArgs(rows, nullptr));
  } else if (PyLong_CheckExact(a[3].ptr()) && PyLong_AsLong(a[3].ptr()) == 1) {
    // A score_batch of the caller's gets `threads` only when the caller asked for other threads:
    // one that takes just (S, Z) works with score as it is.
    scores = call_method("score_batch", {a[0].ptr(), S.ptr(), Z.ptr()});
  } else {
    static PyObject* const threads_keyword = nb::make_tuple("threads").release().ptr();
    scores =
        call_method("score_batch", {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()}, threads_keyword);
  }
  // Through a C double: a NumPy float64 already counts as a float and would be kept as it is.
  return nb::float_(host::to_double(scores[nb::int_(0)], "score"));
}

}  // namespace zeptrel::kelvane
