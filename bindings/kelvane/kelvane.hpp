#pragma once
// What the files of zeptrel.core.kelvane share: the objects bound when the module loads, and the
// entry points each file offers the others. Private to this module.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/arrays.hpp"
#include "host/native_function.hpp"
#include "zeptrel/core/early_stopping.hpp"
#include "zeptrel/core/predictor.hpp"

namespace zeptrel::kelvane {

namespace nb = nanobind;
using host::CallArgs;

inline constexpr const char* kModule = "zeptrel.core.kelvane";
inline constexpr const char* kFailedToTrain = "Association monitor failed to train";

// Objects the module binds when it loads; they live as long as the process.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* np = nullptr;
  PyObject* torch = nullptr;
  PyObject* nn = nullptr;
  PyObject* normalize_blocks = nullptr;  // the monitor's own _normalize_blocks
  PyObject* score_batch = nullptr;       // and its own score_batch
  // What the native engine reproduces: the block predictor class with its own forward and call,
  // PyTorch's layer classes, and the module that holds PyTorch's global hooks.
  PyObject* predictor_class = nullptr;
  PyObject* predictor_forward = nullptr;
  PyObject* module_call = nullptr;
  PyObject* linear = nullptr;
  PyObject* relu = nullptr;
  PyObject* dropout = nullptr;
  PyObject* sequential = nullptr;
  PyObject* module_list = nullptr;
  PyObject* hooks_module = nullptr;
  PyObject* tensor = nullptr;     // torch.Tensor
  PyObject* parameter = nullptr;  // torch.nn.Parameter
  PyObject* strided = nullptr;    // torch.strided, the layout the engine reads
  PyObject* float32 = nullptr;    // torch.float32
  PyObject* device = nullptr;     // torch.device
  PyObject* cpu = nullptr;        // torch.device("cpu")
  // torch._C's queries for active function and dispatch modes (null when this PyTorch lacks one)
  PyObject* function_mode_enabled = nullptr;
  PyObject* dispatch_stack_length = nullptr;
  // PyTorch's DLPack exchange call that describes a tensor's memory (address, device, element
  // type, shape, strides) in one native call without allocating; null when this PyTorch lacks it.
  int (*describe_tensor)(void* tensor, nb::dlpack::dltensor* out) = nullptr;
};
extern ModuleState state;

inline nb::handle np() { return state.np; }
inline nb::handle torch() { return state.torch; }
inline nb::object module_attr(const char* name) { return nb::handle(state.module).attr(name); }
// A new reference kept for the life of the process.
inline PyObject* keep(nb::handle value) { return value.inc_ref().ptr(); }

// Declarations, one per file, in the order module.cpp runs them.
void init_module_state(nb::module_& m);
void init_block_predictor(nb::module_& m);
void init_monitor(nb::module_& m);

// monitor.cpp: the monitor's methods, bound with their docstrings by monitor_declarations.cpp.
nb::object default_block_sizes(const host::CallArgs& a);
nb::object normalize_blocks(const host::CallArgs& a);
nb::object resolve_device_method(const host::CallArgs& a);
nb::object set_device(const host::CallArgs& a);
nb::object monitor_init(const host::CallArgs& a);
nb::object fit(const host::CallArgs& a);
nb::object score_batch(const host::CallArgs& a);
nb::object score(const host::CallArgs& a);
// monitor.cpp: the (start, end) column ranges of `block_sizes`; None or () means no blocks.
std::vector<std::pair<nb::int_, nb::int_>> column_ranges(nb::handle block_sizes);

// block_predictor.cpp: the network's (ctx, mus, log_vars) triple unpacked to (mus, log_vars),
// refusing anything else as the host's unpacking does, with its messages.
std::pair<nb::object, nb::object> means_and_log_vars(nb::handle result);

// parameters.cpp: the monitor's constructor parameters, read from one table.
std::vector<host::Param> monitor_parameters();
// The numpy-doc Parameters section of the class docstring: type, default and text of each.
std::string parameters_doc();
// Checks and converts the constructor's arguments (after `self` in `a`), then sets them all.
void assign_parameters(nb::handle self, const CallArgs& a);
// The constructor's keyword arguments restored from a monitor dictionary (absent keys take the
// table's defaults).
nb::dict restored_parameters(nb::dict d);
// The monitor's parameters as written at the head of its dictionary (keys 2 to 12).
void save_parameters(nb::handle monitor, nb::dict& d);
// Sizes (hidden widths, block widths) as a list of host integers, whatever integer type the
// monitor holds them in (NumPy's, say), so that the dictionary stays plain.
nb::list integer_list(nb::handle sizes);
// The epochs, batch size and patience as both trainers read them, as they stand on the monitor
// (assigned between fits, they keep their type): epochs and batch_size are loop bounds, which a
// float is not (TypeError), and saturate beyond 64 bits; the patience is any real number that the
// stagnant-epoch count is compared with, and an integer patience beyond 64 bits is refused with
// OverflowError.
std::int64_t training_epochs(nb::handle self);
std::int64_t training_batch_size(nb::handle self);
std::int64_t training_patience(nb::handle self);

// persistence.cpp
nb::object to_dict(const CallArgs& a);
nb::object from_dict(const CallArgs& a);

// What the structure checks of a network read (engine_cache.cpp), so that the next scoring call
// can tell in a few loads that none of it changed: every dictionary consulted, with the version
// CPython gives a dictionary's contents (it changes with every insertion, deletion or
// replacement), and every module with its type and its attribute dictionary. It holds nothing
// (a process-wide cache that held a network's dictionaries could keep the network alive), so it
// is recorded container first: the network itself, then each module's attribute dictionary, then
// what that dictionary holds, and so on down. unchanged() compares in that order and stops at the
// first difference, so it only reads objects that the network, alive while it is scored, still
// holds through dictionaries already found unchanged. Used only with the GIL held.
class StructureStamp {
 public:
  StructureStamp() = default;
  StructureStamp(StructureStamp&&) = default;
  StructureStamp& operator=(StructureStamp&&) = default;
  // A dictionary held by the last module or dictionary recorded before it.
  void add_dict(nb::handle dict);
  // A module, held by a dictionary recorded before it (or the network itself), and its
  // attribute dictionary `attrs`.
  void add_module(nb::handle module, nb::handle attrs);
  // True only when this interpreter versions its dictionaries and nothing recorded changed.
  bool unchanged() const;

 private:
  struct Entry {
    PyObject* object = nullptr;
    std::uint64_t version = 0;     // of a dictionary
    PyTypeObject* type = nullptr;  // of a module
    PyObject* attrs = nullptr;     // a module's attribute dictionary
  };
  std::vector<Entry> entries_;
};

// native_plan.cpp: whether the native engine runs, decided once per entry point.
struct FitPlan {
  core::PredictorShape shape;
  core::TrainConfig config;
};
// What one score_batch reads while the GIL is released: its own snapshot of the engine, which no
// other thread can free or rebuild under it, and the inverse covariance, held where it lies.
struct ScorePlan {
  std::shared_ptr<const core::BlockPredictor> engine;
  std::vector<float> mean, scale;  // the fitted block statistics, joined in block order
  host::RealMatrix inv_cov;
};
// A plan for the native engine, or the reason (a short plain-words string) the PyTorch path runs.
template <typename Plan>
struct Decision {
  std::optional<Plan> plan;
  const char* torch_reason = nullptr;
};
// Whether `model`, in evaluation mode, computes what the engine computes (as for scoring);
// everything its modules' dictionaries told is recorded in `stamp`. The checks that do not
// depend on the network's own dictionaries (function and dispatch modes, global hooks, the
// block predictor class itself) are `plain_surroundings`, asked on every call.
bool plain_surroundings();
bool runs_as_scoring_engine(nb::handle model, StructureStamp& stamp);
// Whether building the network runs only this module's and PyTorch's own code: the block predictor
// class is the module's own, and no mode or registration hook of the caller's would see the build.
bool plain_construction();
// Whether the training pass of `model` runs only this module's and PyTorch's own code.
bool plain_training_network(nb::handle model, double dropout);
// `model` is the new network, built for the layout `block_sizes`.
Decision<FitPlan> plan_fit(nb::handle self, nb::handle input_dim, nb::handle S_eng,
                           nb::handle Z_blocks, nb::handle model, nb::handle block_sizes);
Decision<ScorePlan> plan_score_batch(nb::handle self, nb::handle S_eng);

// training_run.cpp. A fit's place in PyTorch's and NumPy's global random generators, which are
// process-wide. While fits in several threads overlap, each fit's place is kept aside whenever
// another one draws, and put back before its own next draw, so that every fit sees the random stream
// it would see alone. The library's lock is held around a draw only when `runs_user_code` is false:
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

// native_path.cpp: the native engine, reading and writing a PyTorch block predictor.
// The network shape as the engine reads it, or nothing when some size is not a plain 64-bit
// integer (those configurations keep PyTorch's own behaviour and errors).
std::optional<core::PredictorShape> engine_shape(nb::handle input_dim, nb::handle hidden,
                                                 nb::handle block_sizes, nb::handle context_dim);
// The parameter tensors of a block predictor in state order, found through the module's own
// registries; nothing when the module does not have the structure `shape` describes. With
// `means_only`, the log-variance heads (which scoring never reads) are left out.
std::optional<std::vector<nb::object>> predictor_tensors(nb::handle model,
                                                         const core::PredictorShape& shape,
                                                         bool means_only,
                                                         StructureStamp* stamp = nullptr);
// Raw float32 memory of a CPU tensor of the given shape, after every check that makes reading
// it safe; null otherwise. Valid until the next Python code runs.
const float* tensor_memory(nb::handle tensor, const core::TensorShape& expected);
// Whether `tensor` is still the plain CPU float32 tensor of shape `expected`, contiguous at
// exactly `address` (where tensor_memory found it before), as PyTorch's one native description
// call tells; false when it is not, or when that call is not to be had (ask tensor_memory then).
bool still_at(nb::handle tensor, const core::TensorShape& expected, const void* address);
// Copies the given tensors (state order) into a new engine network; nothing if any is unfit.
std::unique_ptr<core::BlockPredictor> engine_from(const std::vector<nb::object>& tensors,
                                                  const core::PredictorShape& shape);
// Trains `model` natively on the engineered context and the standardised blocks; returns the
// joined training residuals of the trained network (in evaluation mode), or nothing when no
// epoch improved.
std::optional<nb::object> fit_native(nb::handle self, nb::handle model, const FitPlan& plan,
                                     nb::handle S_eng, nb::handle Z_blocks, TrainingRun& run);
// `threads` (at least 1) share the rows, all scoring them exactly as one thread would.
nb::object score_batch_native(const ScorePlan& plan, nb::handle S_eng, nb::handle Z_in,
                              std::int64_t threads);

// engine_cache.cpp: the engine network for scoring with `model`, kept beside that network for
// as long as it lives and copied again whenever the bytes of a weight it reads changed; null
// when the engine cannot read the network.
// `stamp` holds what the structure checks of `model` read just before; a copy made now keeps it.
std::shared_ptr<const core::BlockPredictor> scoring_engine(nb::handle model, nb::handle block_sizes,
                                                           StructureStamp stamp);
// The kept copy's engine when nothing its stamp recorded changed, its block sizes are still
// `block_sizes` and every weight of the mean path is unchanged in place; null otherwise (the full
// checks, which also look at the log-variance heads' shapes, run then).
std::shared_ptr<const core::BlockPredictor> unchanged_engine(nb::handle model,
                                                             nb::handle block_sizes);

// input_checks.cpp: what the monitor refuses or warns about before it computes.
// score_batch's shape rule, the same on both engines: as many rows in the engineered context as
// in Z, and Z at least as wide as the layout (ValueError otherwise).
void check_score_shapes(std::int64_t s_rows, std::int64_t z_rows, std::int64_t z_cols,
                        std::int64_t layout_width);
void check_score_inputs(nb::handle self, nb::handle S_eng, nb::handle Z);
// fit's inputs, before anything changes: refuses S or Z that is not two-dimensional, differing
// row counts, fewer than two rows and rows that are all the same sample (whose residuals have no
// covariance to invert), and warns (UserWarning) about constant columns of Z or S and about too
// few rows for the residual covariance.
void check_fit_inputs(nb::handle S, nb::handle Z);
// Refuses a layout with an empty block: "Association monitor failed to train", the empty block
// named in the exception's cause.
void check_trainable_layout(nb::handle block_sizes);
// "Association monitor failed to train" when no epoch improved, with the reason as its cause:
// epochs below 1, the first non-finite entry of the data (S, Z, the engineered context or the
// standardised blocks), or else the first epoch's loss.
[[noreturn]] void raise_failed_training(nb::handle self, nb::handle S, nb::handle Z,
                                        nb::handle S_eng, nb::handle Z_blocks, nb::handle losses);
// np.linalg.inv of the residual covariance; a singular one (training residuals without spread)
// is refused with ValueError in plain words, NumPy's error as its cause.
nb::object inverse_residual_covariance(nb::handle cov);
// score's rule: `array` (s or z, named `name`) is one sample. It holds several when its leading
// dimension counts more than one row and each row alone is as wide as the `width` the monitor reads
// (s_dim or z_dim; no check while that is not an integer): flattened, only the first would count.
void check_one_sample(const char* name, nb::handle array, nb::handle width);
// from_dict's checks of what it read, each raising ValueError naming the key: a finite tau;
// finite means and finite, positive, normal scales of the layout's widths; an inv_cov of the
// layout's square shape with finite entries; network state without NaN or infinity.
void check_restored_tau(nb::handle tau);
void check_restored_statistics(const char* key, nb::handle arrays, nb::handle block_sizes);
void check_restored_inv_cov(nb::handle inv_cov, nb::handle block_sizes);
void check_restored_weight(nb::handle name, nb::handle tensor);

// torch_path.cpp: the same training and scoring through PyTorch itself.
// Trains `model`; returns the joined training residuals, or nothing when no epoch improved.
std::optional<nb::object> fit_torch(nb::handle self, nb::handle model, nb::handle device,
                                    nb::handle S_eng, nb::handle Z_blocks, bool on_cpu,
                                    TrainingRun& run);
nb::object score_batch_torch(nb::handle self, nb::handle S_eng, nb::handle Z_in);

}  // namespace zeptrel::kelvane
