// What one training run carries besides its data, the same on both engines: the generator that
// draws its random numbers, and the record of its epochs (mean losses, and a progress bar when
// asked).
#include "host/torch_scopes.hpp"
#include "kelvane/kelvane.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

std::mutex& global_generator_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

nb::object global_generator() { return torch().attr("default_generator"); }

}  // namespace

nb::object private_generator() {
  nb::object generator = torch().attr("Generator")();
  generator.attr("set_state")(global_generator().attr("get_state")());
  return generator;
}

nb::object progress_bar_class() {
  try {
    return nb::module_::import_("tqdm").attr("tqdm");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    nb::raise_from(e, PyExc_ImportError,
                   "fit(progress=True) draws its progress bar with tqdm, which is not installed "
                   "(pip install tqdm)");
  }
}

TrainingRun::TrainingRun(nb::object generator, nb::handle bar_class, std::int64_t epochs)
    : generator_(std::move(generator)) {
  if (!bar_class.is_none())
    bar_ = bar_class("total"_a = std::max<std::int64_t>(epochs, 0), "desc"_a = "fit",
                     "unit"_a = "epoch");
}

// A fit that got through training has closed the bar in finish(), where a failure (Ctrl-C
// included) reaches the caller; here it is closed on the way out of a fit that is failing anyway.
TrainingRun::~TrainingRun() {
  if (!bar_.is_valid()) return;
  nb::error_scope keep_pending_error;
  PyObject* result = PyObject_CallMethod(bar_.ptr(), "close", nullptr);
  if (result)
    Py_DECREF(result);
  else
    PyErr_Clear();
}

nb::object TrainingRun::forward(nb::handle model, nb::handle xb) {
  if (generator_.is_none()) return model(xb);
  // Dropout draws from the global generator, which other fits share: it holds this run's state
  // for exactly the length of the pass.
  host::GilSafeLock lock(global_generator_mutex());
  nb::object global = global_generator();
  global.attr("set_state")(generator_.attr("get_state")());
  nb::object result = model(xb);
  generator_.attr("set_state")(global.attr("get_state")());
  return result;
}

double TrainingRun::record(double mean_loss) {
  losses.append(nb::float_(mean_loss));
  if (bar_.is_valid()) {
    best_.observe(mean_loss);  // the best loss by the rule that early stopping applies
    nb::dict shown;
    shown["loss"] = mean_loss;
    shown["best loss"] = best_.best_loss();
    bar_.attr("set_postfix")(shown, "refresh"_a = false);
    bar_.attr("update")(1);
  }
  return mean_loss;
}

void TrainingRun::finish() {
  if (bar_.is_valid()) std::exchange(bar_, nb::object()).attr("close")();
  if (generator_.is_none()) return;
  // The global generator goes on where a fit that drew from it alone would leave it.
  host::GilSafeLock lock(global_generator_mutex());
  global_generator().attr("set_state")(generator_.attr("get_state")());
}

}  // namespace zeptrel::kelvane
