// The PyTorch path of fit and score_batch: the same training loop and scoring as the native
// engine, run through PyTorch itself for every network, device or input the engine does not take.
#include <nanobind/ndarray.h>

#include <algorithm>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/torch_scopes.hpp"
#include "kelvane/block_predictor.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/native_plan.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/torch_path.hpp"
#include "kelvane/training_run.hpp"
#include "zeptrel/core/constants.hpp"
#include "zeptrel/core/scoring.hpp"
#include "zeptrel/core/training.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

// Block residuals (standardised block minus predicted mean), brought to the host and joined.
nb::object joined_residuals(nb::handle z_tensors, nb::handle mus) {
  nb::list residuals;
  nb::iterator predicted = nb::iter(mus);
  for (nb::handle z : z_tensors) {
    if (predicted == nb::iterator::sentinel()) break;
    residuals.append((z - *predicted).attr("cpu")().attr("numpy")());
    ++predicted;
  }
  return np().attr("concatenate")(residuals, "axis"_a = 1);
}

// A NumPy array is made C-ordered first, as the native engine reads it: torch.from_numpy refuses
// negative strides, and both engines must take or refuse the same arrays.
nb::object tensor_on(nb::handle array, nb::handle device) {
  nb::object ndarray = np().attr("ndarray");
  nb::object source = Py_IS_TYPE(array.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr()))
                          ? np().attr("ascontiguousarray")(array)
                          : nb::borrow(array);
  return torch().attr("from_numpy")(source).attr("to")(device);
}

nb::list tensors_on(nb::handle arrays, nb::handle device) {
  nb::list tensors;
  for (nb::handle array : arrays) tensors.append(tensor_on(array, device));
  return tensors;
}

// One epoch of the PyTorch training loop; returns the mean batch loss.
double train_epoch(nb::handle model, nb::handle optimizer, nb::handle x_tensor,
                   nb::handle z_tensors, nb::handle device, std::int64_t step, bool runs_user_code,
                   TrainingRun& run) {
  nb::handle t = torch();
  const auto n = nb::cast<std::int64_t>(x_tensor.attr("shape")[0]);
  nb::object permutation = run.permutation(n, device);
  nb::object clip = t.attr("nn").attr("utils").attr("clip_grad_norm_");
  double epoch_loss = 0.0;
  std::int64_t batches = 0;
  for (std::int64_t start = 0, end = 0; start < n; start = end) {
    end = step >= n - start ? n : start + step;  // no overflow for any batch size
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    nb::object idx = permutation[nb::slice(nb::int_(start), nb::int_(end), nb::none())];
    nb::object xb = x_tensor[idx];
    optimizer.attr("zero_grad")("set_to_none"_a = true);
    auto [mus, log_vars] = means_and_log_vars(run.forward(model, xb, runs_user_code));
    nb::list losses;
    nb::iterator mu_it = nb::iter(mus), log_var_it = nb::iter(log_vars);
    for (nb::handle z : z_tensors) {
      if (mu_it == nb::iterator::sentinel() || log_var_it == nb::iterator::sentinel()) break;
      nb::object target = z[idx];
      nb::object mu = nb::borrow(*mu_it), log_var = nb::borrow(*log_var_it);
      nb::object diff = target - mu;
      losses.append((diff * diff * t.attr("exp")(-log_var) + log_var).attr("mean")());
      ++mu_it;
      ++log_var_it;
    }
    nb::object loss = t.attr("stack")(losses).attr("mean")();
    loss.attr("backward")();
    clip(model.attr("parameters")(), "max_norm"_a = core::kMaxGradNorm);
    optimizer.attr("step")();
    epoch_loss += host::to_double(loss.attr("item")(), "loss");
    ++batches;
  }
  return epoch_loss / static_cast<double>(std::max<std::int64_t>(batches, 1));
}

nb::dict cpu_snapshot(nb::handle model) {
  nb::dict snapshot;
  for (auto [name, tensor] : nb::cast<nb::dict>(model.attr("state_dict")()))
    snapshot[name] = tensor.attr("detach")().attr("cpu")().attr("clone")();
  return snapshot;
}

// The PyTorch training loop; returns the state of its best epoch, or None when none improved.
nb::object train_torch(nb::handle self, nb::handle model, nb::handle x_tensor, nb::handle z_tensors,
                       TrainingRun& run) {
  nb::handle t = torch();
  nb::object device = self.attr("_torch_device");
  nb::object optimizer =
      t.attr("optim").attr("AdamW")(model.attr("parameters")(), "lr"_a = self.attr("lr"),
                                    "weight_decay"_a = self.attr("weight_decay"));
  const std::int64_t epochs = training_epochs(self);
  const std::int64_t batch_size = training_batch_size(self);
  const std::int64_t patience = training_patience(self);
  const bool runs_user_code =
      !plain_training_network(model, host::to_double(self.attr("dropout"), "dropout"));
  nb::object best_state = nb::none();
  core::train_with_early_stopping(
      epochs, patience,
      [&] {
        return run.record(train_epoch(model, optimizer, x_tensor, z_tensors, device, batch_size,
                                      runs_user_code, run));
      },
      [&] { best_state = cpu_snapshot(model); });
  return best_state;
}

}  // namespace

std::optional<nb::object> fit_torch(nb::handle self, nb::handle model, nb::handle device,
                                    nb::handle S_eng, nb::handle Z_blocks, bool on_cpu,
                                    TrainingRun& run) {
  nb::object x_tensor = tensor_on(S_eng, device);
  nb::list z_tensors = tensors_on(Z_blocks, device);
  nb::object best_state = host::with_single_thread(
      torch(), on_cpu, [&] { return train_torch(self, model, x_tensor, z_tensors, run); });
  if (best_state.is_none()) return std::nullopt;
  model.attr("load_state_dict")(best_state);
  model.attr("eval")();
  host::NoGrad no_grad(torch());
  auto [mus, log_vars] = means_and_log_vars(model(x_tensor));
  return joined_residuals(z_tensors, mus);
}

nb::object score_batch_torch(nb::handle self, nb::handle S_eng, nb::handle Z_in) {
  nb::object z_blocks = self.attr("_normalize_blocks")(host::asarray_float32(Z_in));
  nb::object r;
  {
    host::NoGrad no_grad(torch());
    nb::object device = self.attr("_torch_device");
    nb::object x_tensor = tensor_on(S_eng, device);
    nb::list z_tensors = tensors_on(z_blocks, device);
    auto [mus, log_vars] = means_and_log_vars(self.attr("_model")(x_tensor));
    r = joined_residuals(z_tensors, mus);
  }
  // The quadratic form runs in double precision whatever the element type of inv_cov, so a
  // monitor scores the same before and after a save and restore.
  nb::object float64 = np().attr("float64");
  nb::object r64 = r.attr("astype")(float64);
  nb::object inv_cov = np().attr("asarray")(self.attr("inv_cov"), "dtype"_a = float64);
  nb::object scores = np().attr("einsum")("ni,ij,nj->n", r64, inv_cov, r64).attr("astype")(float64);
  auto out =
      nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(scores, false);
  core::flag_unscorable(out.data(), static_cast<std::int64_t>(out.shape(0)));
  return scores;
}

}  // namespace zeptrel::kelvane
