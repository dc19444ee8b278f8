// What one training run carries besides its data, the same on both engines: its place in the
// global random generators, and the record of its epochs (mean losses, and a progress bar when
// asked).
#include <pthread.h>

#include <mutex>
#include <new>

#include "host/torch_scopes.hpp"
#include "kelvane/training_run.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

// Guards `owner` and the global generators' states while fits hand them over.
std::mutex generator_mutex;
// The fit whose place the global generators hold now; null when no running fit holds them.
FitStream* owner = nullptr;

// In a forked child only the forking thread lives on: a lock held by another thread of the parent
// would never be released, and the fit it names does not run there.
void reset_in_forked_child() {
  new (&generator_mutex) std::mutex();
  owner = nullptr;
}
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, reset_in_forked_child);

nb::object torch_generator() { return torch().attr("default_generator"); }
nb::object numpy_random() { return np().attr("random"); }

}  // namespace

FitStream::FitStream(nb::handle random_state) {
  host::GilSafeLock lock(generator_mutex);
  if (owner) owner->park();
  // Owner only once seeded: a seed the generators refuse throws out of this constructor, and no
  // destructor would then forget a stream that never came to be.
  owner = nullptr;
  torch().attr("manual_seed")(random_state);
  numpy_random().attr("seed")(random_state);
  owner = this;
}

FitStream::~FitStream() {
  host::GilSafeLock lock(generator_mutex);
  if (owner == this) owner = nullptr;
}

void FitStream::park() {
  torch_state_ = torch_generator().attr("get_state")();
  numpy_state_ = numpy_random().attr("get_state")();
}

void FitStream::take_turn() {
  if (owner == this) return;
  if (owner) owner->park();
  owner = this;
  // Never kept aside: the generators still stand where this fit left them (after a fork, say).
  if (!torch_state_.is_valid()) return;
  torch_generator().attr("set_state")(torch_state_);
  numpy_random().attr("set_state")(numpy_state_);
}

nb::object FitStream::draw(bool runs_user_code, const std::function<nb::object()>& body) {
  host::GilSafeLock lock(generator_mutex);
  take_turn();
  if (runs_user_code) lock.unlock();
  return body();
}

void FitStream::finish() {
  host::GilSafeLock lock(generator_mutex);
  take_turn();
  owner = nullptr;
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

TrainingRun::TrainingRun(FitStream* stream, nb::handle bar_class, std::int64_t epochs)
    : stream_(stream) {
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

nb::object TrainingRun::permutation(std::int64_t n, nb::handle device) {
  auto draw = [&] { return torch().attr("randperm")(n, "device"_a = device); };
  return stream_ ? stream_->draw(false, draw) : draw();
}

nb::object TrainingRun::forward(nb::handle model, nb::handle xb, bool runs_user_code) {
  auto pass = [&] { return model(xb); };
  return stream_ ? stream_->draw(runs_user_code, pass) : pass();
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
  if (stream_) stream_->finish();
}

}  // namespace zeptrel::kelvane
