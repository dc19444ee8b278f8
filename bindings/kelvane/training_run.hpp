#pragma once
// What a training run carries on both engines (training_run.cpp).
#include <cstdint>
#include <functional>

#include "kelvane/module_state.hpp"
#include "zeptrel/core/early_stopping.hpp"

namespace zeptrel::kelvane {

// A fit's place in PyTorch's and NumPy's global random generators, which are process-wide. While
// fits in several threads overlap, each fit's place is kept aside whenever another one draws, and
// put back before its own next draw, so that every fit sees the random stream it would see alone. The library's lock is held around a draw only when `runs_user_code` is false:
// code of the caller's (an engineer, a hook, a network of its own) may wait for another fit, which
// would then wait for the lock for ever. Draws of such code interleave with those of overlapping
// fits. A forked child starts with the lock free and no fit's place kept.
class FitStream {
 public:
  // Seeds both global generators from `random_state`: the first thing a fit does.
  explicit FitStream(nb::handle random_state);
  ~FitStream();
  FitStream(const FitStream&) = delete;
  FitStream& operator=(const FitStream&) = delete;

  // `body`'s result, run with the global generators at this fit's place.
  nb::object draw(bool runs_user_code, const std::function<nb::object()>& body);
  // Leaves the global generators where this fit's draws took them, as a fit alone leaves them.
  void finish();

 private:
  void take_turn();  // with the lock held
  void park();       // with the lock held: keeps the global generators' states as this fit's place
  nb::object torch_state_, numpy_state_;  // this fit's place while another fit draws
};
// tqdm's progress bar class, or ImportError saying that progress=True needs tqdm.
nb::object progress_bar_class();

// One training run: the stream that draws its batch orders and, on the PyTorch path, its dropout
// masks (null off the CPU: the device's own generator draws them); the mean loss of every epoch;
// and a progress bar when a bar class is given (None: no bar).
class TrainingRun {
 public:
  TrainingRun(FitStream* stream, nb::handle bar_class, std::int64_t epochs);
  ~TrainingRun();
  TrainingRun(const TrainingRun&) = delete;
  TrainingRun& operator=(const TrainingRun&) = delete;

  // A random order of the n training rows, drawn on `device`.
  nb::object permutation(std::int64_t n, nb::handle device);
  // The network's pass over one training batch; `runs_user_code` when the network is not the
  // plain block predictor.
  nb::object forward(nb::handle model, nb::handle xb, bool runs_user_code);
  // Keeps an epoch's mean loss (and shows it); returns it.
  double record(double mean_loss);
  // Closes the progress bar, and leaves the global generators where this fit took them.
  void finish();

  nb::list losses;

 private:
  FitStream* stream_;
  nb::object bar_;
  core::EarlyStopping best_{0};
};

}  // namespace zeptrel::kelvane
