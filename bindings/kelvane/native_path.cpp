// The native engine's side of fit and score_batch: reading a PyTorch block predictor into the
// engine, training it there and writing the weights back, and scoring from the engine's copy.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <stdexcept>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "host/torch_scopes.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/native_path.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/predictor_reader.hpp"
#include "kelvane/training_run.hpp"
#include "zeptrel/core/scoring.hpp"
#include "zeptrel/core/training.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;
using host::key;

const float* tensor_memory(nb::handle tensor, const core::TensorShape& expected) {
  // Every scoring call asks this of every weight, so the questions go by interned name and the
  // cheapest form of each (is_cpu rather than the device's type, say).
  PyObject* t = tensor.ptr();
  auto get = [t](const char* name) { return host::checked(PyObject_GetAttr(t, key(name))); };
  auto call = [t](const char* name) {
    return host::checked(PyObject_CallMethodNoArgs(t, key(name)));
  };
  auto int64 = [](nb::handle value) {
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::int64_t>(v);
  };
  // A subclass may report a shape or an address that is not that of its memory.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(t));
  if (type != state.tensor && type != state.parameter) return nullptr;
  if (!get("layout").is(state.strided) || !get("dtype").is(state.float32) ||
      !host::truthy(get("is_cpu")) || !host::truthy(call("is_contiguous")))
    return nullptr;
  nb::object shape = get("shape");
  if (!PyTuple_Check(shape.ptr())) return nullptr;
  const bool vector = expected.cols == 0;
  if (PyTuple_GET_SIZE(shape.ptr()) != (vector ? 1 : 2)) return nullptr;
  if (int64(PyTuple_GET_ITEM(shape.ptr(), 0)) != expected.rows) return nullptr;
  if (!vector && int64(PyTuple_GET_ITEM(shape.ptr(), 1)) != expected.cols) return nullptr;
  if (expected.numel() == 0) return nullptr;
  // The storage can be resized under a tensor, which keeps its shape.
  const std::int64_t offset = int64(call("storage_offset"));
  nb::object storage = call("untyped_storage");
  const std::int64_t floats =
      int64(host::checked(PyObject_CallMethodNoArgs(storage.ptr(), key("nbytes")))) /
      static_cast<std::int64_t>(sizeof(float));
  if (offset < 0 || offset > floats || floats - offset < expected.numel()) return nullptr;
  const void* data = PyLong_AsVoidPtr(call("data_ptr").ptr());
  if (!data && PyErr_Occurred()) throw nb::python_error();
  return static_cast<const float*>(data);
}

bool has_shape(nb::handle tensor, const core::TensorShape& expected) {
  nb::object shape = host::checked(PyObject_GetAttr(tensor.ptr(), host::key("shape")));
  const Py_ssize_t rank = expected.cols == 0 ? 1 : 2;
  if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != rank) return false;
  for (Py_ssize_t d = 0; d < rank; ++d) {
    const long long size = PyLong_AsLongLong(PyTuple_GET_ITEM(shape.ptr(), d));
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    if (size != (d == 0 ? expected.rows : expected.cols)) return false;
  }
  return true;
}

bool still_at(nb::handle tensor, const core::TensorShape& expected, const void* address) {
  PyObject* t = tensor.ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(t));
  if (!state.describe_tensor || (type != state.tensor && type != state.parameter)) return false;
  nb::dlpack::dltensor memory;
  if (state.describe_tensor(t, &memory) != 0) {  // a tensor without memory, say
    PyErr_Clear();
    return false;
  }
  const bool vector = expected.cols == 0;
  const std::int32_t rank = vector ? 1 : 2;
  if (memory.data != address || memory.byte_offset != 0 ||
      memory.device.device_type != nb::device::cpu::value ||
      memory.dtype.code != static_cast<std::uint8_t>(nb::dlpack::dtype_code::Float) ||
      memory.dtype.bits != 32 || memory.dtype.lanes != 1 || memory.ndim != rank ||
      memory.shape[0] != expected.rows || (!vector && memory.shape[1] != expected.cols))
    return false;
  // Contiguous: no strides given, or the row-major ones (a size-1 dimension's stride is free).
  if (!memory.strides) return true;
  const std::int64_t inner = vector ? expected.rows : expected.cols;
  return (inner <= 1 || memory.strides[rank - 1] == 1) &&
         (vector || expected.rows <= 1 || memory.strides[0] == expected.cols);
}

std::unique_ptr<core::BlockPredictor> engine_from(const std::vector<nb::object>& tensors,
                                                  const core::PredictorShape& shape) {
  auto engine = std::make_unique<core::BlockPredictor>(shape);
  const auto& shapes = engine->tensor_shapes();
  if (tensors.size() > shapes.size()) return nullptr;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const float* data = tensor_memory(tensors[i], shapes[i]);
    if (!data) return nullptr;
    engine->set_tensor(i, data);
  }
  return engine;
}

namespace {

// Writes the engine's parameters into the module's own tensors, through PyTorch so that their
// version counters see the change.
void write_parameters(const core::BlockPredictor& engine, const std::vector<nb::object>& tensors) {
  host::NoGrad no_grad(torch());
  const auto& shapes = engine.tensor_shapes();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    float* data = nullptr;
    nb::object values = host::new_float32_matrix(1, shapes[i].numel(), &data);
    engine.get_tensor(i, data);
    tensors[i].attr("copy_")(
        torch().attr("from_numpy")(values).attr("reshape")(tensors[i].attr("shape")));
  }
}

// The native training loop; returns whether an epoch improved. The network's parameters hold
// the best epoch's weights afterwards.
bool train_native(nb::handle self, const std::vector<nb::object>& tensors,
                  const core::PredictorShape& shape, const core::TrainConfig& config,
                  const host::MatrixView& x, const host::MatrixView& z, TrainingRun& run) {
  auto engine = engine_from(tensors, shape);
  if (!engine) throw std::logic_error("the new block predictor holds unreadable parameters");
  core::Trainer trainer(*engine, config, x.data, z.data, x.rows);
  const std::int64_t epochs = training_epochs(self);
  const std::int64_t patience = training_patience(self);
  // Small enough that Ctrl-C is seen within a fraction of a second, large enough not to matter.
  // (2^22 / (256 * batch_size), written so that no batch size can overflow the product.)
  const std::int64_t chunk = std::max<std::int64_t>(
      1, (std::int64_t{1} << 14) / std::max<std::int64_t>(1, config.batch_size));
  nb::handle t = torch();
  nb::object cpu = t.attr("device")("cpu");
  auto run_epoch = [&] {
    // Read through NumPy: importing the tensor itself would run PyTorch's Python __dlpack__,
    // where a pending Ctrl-C is raised and then dropped by the importer's fallbacks.
    nb::object permutation = run.permutation(x.rows, cpu).attr("numpy")();
    auto order =
        nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
            permutation, false);
    if (static_cast<std::int64_t>(order.shape(0)) != x.rows)
      throw std::logic_error("randperm returned a permutation of the wrong length");
    double loss_sum = 0.0;
    std::int64_t batches = 0;
    for (std::int64_t first = 0; first < trainer.batches_per_epoch(); first += chunk) {
      const std::int64_t last = std::min(trainer.batches_per_epoch(), first + chunk);
      core::Trainer::Progress progress;
      {
        nb::gil_scoped_release released;
        progress = trainer.run_batches(order.data(), first, last);
      }
      loss_sum += progress.loss_sum;
      batches += progress.batches;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return run.record(loss_sum / static_cast<double>(std::max<std::int64_t>(batches, 1)));
  };
  if (!core::train_with_early_stopping(epochs, patience, run_epoch,
                                       [&] { trainer.snapshot_best(); }))
    return false;
  trainer.restore_best();
  write_parameters(*engine, tensors);
  return true;
}

}  // namespace

std::optional<nb::object> fit_native(nb::handle self, nb::handle model, const FitPlan& plan,
                                     nb::handle S_eng, nb::handle Z_blocks, TrainingRun& run) {
  const core::PredictorShape& shape = plan.shape;
  if (!plan.tensors || plan.tensors->size() != core::parameter_shapes(shape).size())
    throw std::logic_error("the new block predictor has an unexpected structure");
  const std::vector<nb::object>& tensors = *plan.tensors;
  core::TrainConfig config = plan.config;
  const host::MatrixView x = host::float32_matrix(S_eng, "fit (engineered context)");
  config.batch_size = std::min(config.batch_size, std::max<std::int64_t>(x.rows, 1));
  const host::MatrixView z =
      host::float32_matrix(np().attr("concatenate")(Z_blocks, "axis"_a = 1), "fit (activations)");
  if (x.rows != z.rows || x.cols != shape.input_dim || z.cols != shape.z_dim())
    throw std::logic_error("fit: the training matrices do not have the shapes that were checked");
  // PyTorch's thread count stays as it is: the engine runs no PyTorch work in parallel, and a
  // thread whose first parallel PyTorch call came while the count was 1 would keep one thread.
  const bool trained = train_native(self, tensors, shape, config, x, z, run);
  if (!trained) return std::nullopt;
  model.attr("eval")();
  // The residuals read the mean path of the tensors just trained, which the network, known to no
  // one else yet, still holds.
  auto engine =
      engine_from({tensors.begin(),
                   tensors.begin() + static_cast<std::ptrdiff_t>(mean_path_tensor_count(shape))},
                  shape);
  if (!engine) throw std::logic_error("fit: the trained block predictor can no longer be read");
  float* r = nullptr;
  nb::object residuals = host::new_float32_matrix(x.rows, shape.z_dim(), &r);
  {
    nb::gil_scoped_release released;
    core::residual_rows(*engine, x.data, z.data, x.rows, r);
  }
  return residuals;
}

nb::object score_batch_native(const ScorePlan& plan, nb::handle S_eng, nb::handle Z_in,
                              std::int64_t threads) {
  const auto& shape = plan.engine->shape();
  const std::int64_t z_dim = shape.z_dim();
  const host::MatrixView x = host::float32_matrix(S_eng, "score_batch (engineered context)");
  nb::object Z = host::asarray_float32(Z_in);
  host::MatrixView z = host::float32_matrix(Z, "score_batch (activations)");
  if (x.cols != shape.input_dim)
    host::raise(PyExc_ValueError,
                "score_batch: the engineered context has %lld columns, the network reads %lld",
                static_cast<long long>(x.cols), static_cast<long long>(shape.input_dim));
  check_score_shapes(x.rows, z.rows, z.cols, z_dim);
  if (z.cols > z_dim)  // columns past the last block are not read
    z = host::float32_matrix(
        z.owner[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                               nb::slice(nb::none(), nb::int_(z_dim), nb::none()))],
        "score_batch (activations)");
  double* out = nullptr;
  nb::object scores = host::new_float64_vector(x.rows, &out);
  // Between chunks the GIL is taken back for a moment to look for signals, as native fit does,
  // so that Ctrl-C or a server's SIGTERM handler runs during a long batch.
  const core::KeepScoring no_signal = [] {
    nb::gil_scoped_acquire acquired;
    return PyErr_CheckSignals() == 0;
  };
  bool finished = false;
  {
    nb::gil_scoped_release released;
    auto score_with = [&](const auto* inv_cov) {
      return core::score_rows(*plan.engine, x.data, z.data, plan.mean.data(), plan.scale.data(),
                              x.rows, inv_cov, out, no_signal, threads);
    };
    finished =
        plan.inv_cov.doubles ? score_with(plan.inv_cov.doubles) : score_with(plan.inv_cov.floats);
  }
  if (!finished) throw nb::python_error();  // the signal handler's exception
  return scores;
}

}  // namespace zeptrel::kelvane
