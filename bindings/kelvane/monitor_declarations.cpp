// BlockwiseAssociationMonitor as callers see it: the class, its methods' signatures and the
// docstrings that help() and the stubs show; the work is done in configuration.cpp,
// fit.cpp, scoring.cpp and persistence.cpp.
#include <nanobind/eval.h>

#include <string>

#include "host/native_function.hpp"
#include "kelvane/configuration.hpp"
#include "kelvane/fit.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/persistence.hpp"
#include "kelvane/scoring.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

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

// Follows the Parameters section in the class docstring and has no newline at either end, since
// monitor_doc adds the separators. In the example, `block_sizes` (4, 4, 4) sums to the 12 columns
// of Z, and S[:100] with Z[100:200] gives 100 rows on both sides, so the row counts agree while
// each context meets the activations of another input. After a native fit the tensors of `_model`
// hold the best epoch's weights: train_native restores them in the engine and write_parameters
// copies them into the network.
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

// _iter_slices is a generator, as callers may rely on (close, send, inspect.isgenerator); a
// generator needs Python code of its own, so it is the one method written in Python.
nb::object iter_slices_generator() {
  // A fresh dictionary becomes the globals of the Python function, so its body sees the builtins
  // and what is put here, not the names of the module. A body that needs another name must have it
  // added before the exec.
  nb::dict scope;
  // Must be set before the exec: a `def` takes the function's `__module__` from the `__name__` of
  // its globals at that moment, and setting it later would not change the function.
  scope["__name__"] = kModule;
  // The widths are summed as they are yielded: (4, 4, 4) gives (0, 4), (4, 8), (8, 12), and None
  // gives no range at all. A generator's body starts at the first next(), so `block_sizes` is read
  // then and not at the call, and once read it stays the same for that iteration even if the
  // attribute is reassigned. The return annotation is a string because `Iterable` is not defined
  // in this scope; bare, it would raise NameError at the `def`. The text starts right after the
  // opening parenthesis, as Python refuses an indented first line.
  nb::exec(R"(def _iter_slices(self) -> "Iterable[tuple[int, int]]":
    """Yield the (start, end) column range of every block, in order."""
    start = 0
    block_sizes = self.block_sizes
    for size in () if block_sizes is None else block_sizes:
        end = start + int(size)
        yield (start, end)
        start = end
)",
           scope);
  // The exec returns nothing of use; the `def` has bound the function in the scope under its own
  // name, so this key must match the name in the Python text.
  nb::object generator = scope["_iter_slices"];
  // A `def` at top level gets the bare name as its qualified name. The class prefix is added by
  // hand so that the function names itself as the natively declared methods do.
  generator.attr("__qualname__") = "BlockwiseAssociationMonitor._iter_slices";
  // The reference returned keeps the function alive, and the function keeps its globals dictionary
  // alive, so the local scope may go away here.
  return generator;
}

// Joins the three parts of the class docstring in reading order: introduction, Parameters,
// Attributes. The middle one is computed at each call, which is why the whole is a std::string
// returned by value and not one more literal.
std::string monitor_doc() {
  // The first part is made a std::string because two plain char pointers cannot be added. Each
  // "\n\n" leaves the blank line that separates docstring sections; neither literal ends in a
  // newline, so the gap is exactly one line after the introduction.
  return std::string(kMonitorIntro) + "\n\n" + parameters_doc() + "\n\n" + kMonitorAttributes;
}

}  // namespace

// Puts two names on the module: the default block split as a plain function, and the class. The
// methods are first collected in a dictionary, and the class is made from it last, when the
// dictionary is complete. On the way, two of the function objects are also stored in the shared
// `state`. Each declaration holds, in order, the qualified name, the parameters, the return
// annotation and the docstring; the native implementation follows it as a separate argument.
void init_monitor(nb::module_& m) {
  // For callables that take no `self`: the module's function and the two static methods. The
  // declaration is taken by value and moved on, so a braced temporary at the call site is handed
  // over without copying its strings and parameter list.
  auto function = [](host::Declaration declaration, host::NativeImpl impl) {
    // kModule is a name at namespace scope, so the lambda can use it without a capture. The module
    // name is thus given here and not at each declaration.
    return host::function(kModule, std::move(declaration), impl);
  };
  // For callables that take the monitor itself first. Their parameter lists leave `self` out, as
  // `set_device` shows by listing `device` alone, so a new method should not list it either.
  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    // Differs from the lambda above in calling host::method. An implementation that expects the
    // monitor has to be declared through this one, and one that does not through the other.
    return host::method(kModule, std::move(declaration), impl);
  };

  // The name appears twice, as the module attribute callers look up and as the name the function
  // reports for itself; a rename has to change both. The widths named in the docstring are the
  // visible contract of default_block_sizes: 12 is cut as 5 + 5 + 2 and 16 as 5 + 5 + 5 + 1, so a
  // change of the split must change this text too.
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

  // Collects the class's attributes by name, as the body of a Python class statement would. The
  // key decides the name callers use, while the qualified name inside each declaration is what the
  // function reports, so the two must agree.
  nb::dict ns;
  // The parameter list comes from monitor_parameters() and is not spelled out here, so a new
  // option or a changed default is not made at this line. The docstring sends readers to the class
  // docstring, where parameters_doc() describes the same options.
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
  // Declared through `function` because its implementation gets the device name and no monitor.
  // The static wrapper makes a call through an instance pass the same single argument as a call
  // through the class.
  ns["_resolve_device"] = host::static_method(function(
      {"BlockwiseAssociationMonitor._resolve_device",
       {{"device", "str"}},
       "torch.device",
       "The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)\n"
       "starts with 'cuda' and CUDA is available, else the CPU."},
      resolve_device_method));
  // The return annotation has quotes inside the string: the class does not exist yet while its
  // methods are being declared, so the signature names it as a forward reference. The docstring
  // promises that a refused device leaves everything as it was, so the implementation has to
  // finish whatever can raise before it lets a change stand.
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
       "    \"cuda\" and CUDA is available, and it is built from that trimmed, lower-cased\n"
       "    name (\" CUDA:1\" means cuda:1); any other name means the CPU, without a warning.\n\n"
       "Returns\n"
       "-------\n"
       "self : BlockwiseAssociationMonitor\n"
       "    The monitor itself, so that calls can be chained.\n\n"
       "Raises\n"
       "------\n"
       "TypeError\n"
       "    If device is not exactly a str.\n"
       "RuntimeError\n"
       "    If PyTorch refuses the CUDA device (\"cuda:x\", say, or a device it cannot move\n"
       "    the network to). Nothing changes unless the whole call succeeds: `device`,\n"
       "    the compute device and the network stay as they were."},
      set_device);
  // Goes in without the `method` lambda: this is an ordinary Python function, which binds `self`
  // by itself when it is looked up on an instance.
  ns["_iter_slices"] = iter_slices_generator();
  // Held in a local because the same object is needed twice, for the shared state and for the
  // class. Calling `method` a second time would make a second object that is not identical to the
  // first.
  nb::object own_normalize =
      method({"BlockwiseAssociationMonitor._normalize_blocks",
              {{"Z", "np.ndarray"}},
              "list[np.ndarray]",
              "Cut Z into its blocks and standardise each with the fitted statistics."},
             normalize_blocks);
  // Keeps the class's own implementation reachable after the class is made. As it is the very
  // object the class holds, a `_normalize_blocks` supplied by a subclass can be told from it by
  // identity, which matters because `fit` is documented to go through a subclass's version.
  state.normalize_blocks = keep(own_normalize);
  // Must be the object stored in the state just above, not a fresh one; otherwise the class's own
  // method would look like an override.
  ns["_normalize_blocks"] = own_normalize;
  // Builds the `threads` parameter anew for each declaration that uses it, so that `fit`,
  // `score_batch` and `score` share one default of 1. The last field, true, marks the parameter as
  // keyword-only, as the docstrings say of `threads` and `progress`.
  auto threads_param = [] { return host::Param{"threads", "int", nb::int_(1), true}; };
  // The return annotation is nullptr, unlike those of the other methods here. On the native
  // engine, Ctrl-C is seen between chunks of batches: train_native releases the GIL for max(1,
  // 16384 / batch_size) batches, then checks for signals. A batch size of 256 gives 64 batches per
  // chunk, and one of 20000 still gives 1. The batch size is first capped at the number of rows.
  // If no epoch improves, fit_native returns no residuals, and the network's tensors are left
  // unwritten; otherwise the residuals are computed from the best epoch's weights, read back after
  // they were written.
  ns["fit"] = method(
      {"BlockwiseAssociationMonitor.fit",
       {{"S", "np.ndarray"},
        {"Z", "np.ndarray"},
        {"progress", "bool", nb::bool_(false), true},
        threads_param()},
       nullptr,
       "Fit the monitor on clean data and return the training scores.\n\n"
       "Seeds PyTorch and NumPy from `random_state` before anything else (a refused fit leaves\n"
       "them seeded), fixes the block layout, fits the context engineer, standardises every\n"
       "block through `_normalize_blocks` (a subclass's own included), trains a new block\n"
       "predictor with AdamW and early stopping, then estimates the inverse\n"
       "residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.\n"
       "S and Z may be any array-like; each is converted once to a C-ordered float32 array, so\n"
       "every layout and dtype fits exactly as that array does. They must have the same number\n"
       "of rows, be two-dimensional and hold at least two samples that differ (ValueError,\n"
       "before anything changes). fit warns (UserWarning, changing no\n"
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
       "can give different monitors on the two. The PyTorch path on the CPU trains with one\n"
       "PyTorch thread and restores the count afterwards; the native engine leaves the count\n"
       "alone. `epochs` and `batch_size` are used as they stand (a float assigned between fits\n"
       "is refused as `range` refuses it), `patience` is compared as it stands (1.5 stops after\n"
       "two stagnant epochs). Ctrl-C interrupts a long fit. After a fit,\n"
       "`fit_engine` names the engine that trained (\"native\" or \"pytorch\"),\n"
       "`fit_fallback_reason` says why PyTorch did (None otherwise) and `training_losses` holds\n"
       "the mean training loss of every epoch.\n\n"
       "A fit that raises leaves every attribute as it was, and puts back the context\n"
       "engineer's own attributes (what it refits inside objects it holds stays refitted).\n"
       "Fits of different monitors may run in several threads at once: each gives the monitor it\n"
       "gives alone (an engineer, hook or network of the caller's that draws random numbers may\n"
       "see them interleaved with another fit's), and PyTorch's thread count returns to its\n"
       "value before the first. A child forked during a fit fits as any process does.\n"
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
       "    columns on; 0 means every core this process may run on (its affinity mask), and\n"
       "    no more threads than those cores ever train. The fitted monitor is bit-identical\n"
       "    for every count. The PyTorch path ignores it.\n\n"
       "Returns\n"
       "-------\n"
       "scores : ndarray of shape (n,)\n"
       "    float64 training scores; `tau` is their `tau_quantile` quantile.\n\n"
       "Raises\n"
       "------\n"
       "ValueError\n"
       "    \"Block sizes ... do not sum to z_dim=...\", S or Z not two-dimensional, different\n"
       "    row counts, fewer than 2 rows or only one distinct sample, residuals whose\n"
       "    covariance cannot be inverted, batch_size below 1, tau_quantile outside [0, 1], or\n"
       "    threads negative.\n"
       "RuntimeError\n"
       "    \"Association monitor failed to train\" when no epoch gave a finite loss; the\n"
       "    exception's cause says why: epochs below 1, the first NaN or infinity in the data\n"
       "    (row and column), an empty block, or the first epoch's loss.\n"
       "TypeError\n"
       "    If threads is not an integer, or epochs or batch_size is not one.\n"
       "ImportError\n"
       "    If scikit-learn, or tqdm with progress=True, cannot be imported.\n"
       "KeyboardInterrupt\n"
       "    On Ctrl-C; like every failure it leaves the monitor as it was."},
      fit);
  // Held in a local for the same reason as `_normalize_blocks`. On the native path, Z wider than
  // the layout is sliced before scoring: with blocks (4, 4, 4), a Z of 15 columns is read as Z[:,
  // :12]. The scores go into a new float64 vector while the GIL is released; it is taken back for
  // a moment to look for signals, and if a handler raised, its exception is thrown and the partly
  // filled vector is dropped, so callers never get incomplete scores.
  nb::object own_score_batch = method(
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
  // The class's own `score_batch`, kept so that an override can be told from it by identity.
  // `score` is documented to work with a subclass's `score_batch` that takes S and Z alone.
  state.score_batch = keep(own_score_batch);
  // The same object as in the state, for the reason given at `_normalize_blocks`.
  ns["score_batch"] = own_score_batch;
  // The parameters are lower-case `s` and `z` here but `S` and `Z` in `score_batch`; callers may
  // pass them by keyword, so the names are part of the interface. Refusing several samples matters
  // most for `z`: with z_dim 12, an array of shape (2, 12) flattens to 24 columns, and
  // score_batch_native would cut those to the first 12 and score the first sample without a word
  // about the second.
  ns["score"] = method(
      {"BlockwiseAssociationMonitor.score",
       {{"s", "np.ndarray"}, {"z", "np.ndarray"}, threads_param()},
       "float",
       "Score one sample; `s` and `z` are flattened into one row each.\n\n"
       "An argument that holds several samples is refused (ValueError): one whose leading\n"
       "dimension counts more than one row, each as wide as the monitor reads (s_dim or\n"
       "z_dim), of which the flattened row would score the first alone. Score those with\n"
       "`score_batch`.\n\n"
       "Parameters\n"
       "----------\n"
       "s : array_like\n"
       "    Context of the sample, flattened into one row.\n"
       "z : array_like\n"
       "    Its activations, flattened into one row.\n"
       "threads : int, keyword-only, default=1\n"
       "    Passed on to `score_batch` when it is not 1 (a `score_batch` of a subclass that\n"
       "    takes only S and Z works with the default); one row never needs more than one\n"
       "    thread.\n\n"
       "Returns\n"
       "-------\n"
       "score : float\n"
       "    The sample's score, +inf when it is not a finite number.\n\n"
       "Raises\n"
       "------\n"
       "ValueError\n"
       "    If s or z holds several samples, or as `score_batch` raises it.\n"
       "RuntimeError, TypeError\n"
       "    As `score_batch` raises them."},
      score);
  // The empty braces are an empty parameter list: the method takes the monitor and nothing else.
  // `from_dict` reads what this writes, so a key added or renamed has to be handled there as well,
  // and the count of keys in the docstring changes with it.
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
  // Static, so the implementation receives the dictionary and is not told through which class it
  // was called. The limits on `z_scales` do not get in the way of a normal save: a fitted scale is
  // a standard deviation, never negative, plus 1e-6, so even a constant column has about 1e-6, far
  // above zero and the subnormal range. A zero scale would make the standardising division give
  // infinity or NaN.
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
  // Comes last because the dictionary must hold every method by now. The docstring is a temporary
  // string that lives until the end of this statement, so the pointer from c_str() is valid while
  // make_class runs and must not be kept beyond it.
  m.attr("BlockwiseAssociationMonitor") =
      host::make_class(kModule, "BlockwiseAssociationMonitor", ns, monitor_doc().c_str());
}

}  // namespace zeptrel::kelvane
