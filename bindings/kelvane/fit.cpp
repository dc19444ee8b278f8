// BlockwiseAssociationMonitor.fit: the refusals that need no training, the training on the engine
// the native plan chose, the calibration, and the rollback that leaves a monitor whose fit raises
// as it was.
#include <initializer_list>
#include <optional>
#include <utility>

#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/configuration.hpp"
#include "kelvane/fit.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/native_path.hpp"
#include "kelvane/native_plan.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/torch_path.hpp"
#include "kelvane/training_run.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

nb::object sum_of(nb::handle values) {
  nb::object total = nb::int_(0);
  for (nb::handle v : values) total = total + nb::borrow(v);
  return total;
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

}  // namespace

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

}  // namespace zeptrel::kelvane
