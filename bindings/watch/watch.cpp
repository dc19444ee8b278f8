// zeptrel.core.watch: one object that watches a model from capture to alarm, so that a caller
// writes no glue between the instrumentor and the association monitor.
#include "watch.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "features.hpp"
#include "host/host_args.hpp"
#include "host/native_function.hpp"

namespace zeptrel::watch {

using namespace nb::literals;
using zeptrel::host::CallArgs;

namespace {

// A column is constant on the fitting rows when its spread is at most this share of
// (1 + |mean|): dead ReLU channels, which would otherwise make every score explode.
constexpr double kConstantSpread = 1e-6;

// Null until the module's init code at the end of this file stores the finished class here. The
// pointer owns one reference that is never given back, so `watch_class` can hand out plain
// borrowed handles.
PyObject* watch_type = nullptr;  // lives as long as the process

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A new dict: the caller's settings and the watch's own stay as they were.
nb::dict copy(nb::handle settings) {
  // The copy is shallow: adding or replacing keys leaves the source dict alone, but the values are
  // shared by both. PyDict_Copy gives a new reference, which `steal` takes over without counting
  // it again, or null with a Python error set.
  PyObject* copied = PyDict_Copy(settings.ptr());
  if (!copied) throw nb::python_error();
  return nb::steal<nb::dict>(copied);
}

// Gives the array back without copying when it is already float32 and C-contiguous, so the result
// may share memory with its argument. Otherwise NumPy makes a converted copy.
nb::object float32_rows(nb::handle array) {
  nb::module_ np = numpy();
  return np.attr("ascontiguousarray")(array, "dtype"_a = np.attr("float32"));
}

double unit_share(nb::handle value, const char* name) {
  const double share = host::to_double(value, name);
  // The test is written as a negated "inside the range" so that NaN is refused too: each
  // comparison with NaN is false, and `share <= 0.0 || share >= 1.0` would let it through. Both
  // ends are refused, so 0 and 1 raise as well.
  if (!(share > 0.0 && share < 1.0))
    host::raise(PyExc_ValueError, "ModelWatch: %s must lie strictly between 0 and 1, got %R", name,
                value.ptr());
  return share;
}

// Checked before `require_fitted`: once the hooks are gone no layer output arrives, and a
// missing output would otherwise read as a layer that did not run.
void require_open(nb::handle self, const char* operation) {
  // PyObject_IsTrue answers 1, 0, or -1 with a Python error set, so the error case has to be taken
  // out before the value is read as a yes or no.
  const int closed = PyObject_IsTrue(self.attr("closed").ptr());
  if (closed < 0) throw nb::python_error();
  if (closed)
    host::raise(PyExc_RuntimeError,
                "ModelWatch.%s: the watch is closed (close() removed its hooks); "
                "ModelWatch.load hooks the model again",
                operation);
}

void require_fitted(nb::handle self, const char* operation) {
  // `__init__` stores None as the monitor and `fit` replaces it, so None is the mark of a watch
  // that has no monitor, threshold or kept columns yet.
  if (self.attr("monitor").is_none())
    host::raise(PyExc_RuntimeError, "ModelWatch.%s: the watch is not fitted (call fit or load)",
                operation);
}

// Runs the model on one batch and returns (S, Z) with every feature column of every layer.
std::pair<nb::object, nb::object> batch_rows(nb::handle self, nb::handle batch) {
  // The steps depend on each other: the forward pass has to finish before the activations are
  // read, and the mask comes from the same unwrapped input that the model received. Fitting,
  // scoring and feature extraction all go through here, which keeps their rows built in the same
  // way.
  nb::object input = model_input(batch);
  nb::object instrumentor = self.attr("instrumentor");
  run_model(self.attr("model"), input);
  nb::object acts = instrumentor.attr("get_activations")();
  nb::object mask = attention_mask(input);
  nb::list parts;
  // -1 means that no layer has been read yet, so the first layer sets the row count and the later
  // ones are compared with it.
  std::int64_t rows = -1;
  for (nb::handle entry : self.attr("recipe")) {
    nb::object layer = entry["layer"];
    if (!nb::cast<bool>(acts.attr("__contains__")(layer)))
      host::raise(PyExc_ValueError, "ModelWatch: layer %R did not run for this batch", layer.ptr());
    nb::object features =
        layer_features(acts[layer], nb::cast<std::string>(entry["rule"]), mask, layer);
    const std::int64_t width = nb::cast<std::int64_t>(features.attr("shape")[1]);
    const std::int64_t recorded = nb::cast<std::int64_t>(entry["width"]);
    // The stored column indices count across all layers laid side by side. If a layer of recorded
    // width 64 gave 63 columns, every later layer would move one place to the left and
    // `kept_columns` would silently pick the wrong features, so a changed width is an error.
    if (width != recorded)
      host::raise(PyExc_ValueError,
                  "ModelWatch: layer %R gave %lld features per sample, the watch records %lld",
                  layer.ptr(), static_cast<long long>(width), static_cast<long long>(recorded));
    const std::int64_t n = nb::cast<std::int64_t>(features.attr("shape")[0]);
    // Row i must be the same sample in every layer, since the layers are joined by columns. This
    // also catches a layer whose first dimension is not the batch.
    if (rows >= 0 && n != rows)
      host::raise(PyExc_ValueError, "ModelWatch: layer %R gave %lld rows, an earlier layer %lld",
                  layer.ptr(), static_cast<long long>(n), static_cast<long long>(rows));
    rows = n;
    parts.append(features);
  }
  // Joining along dimension 1 lays the columns out in recipe order. `block_sizes` and the stored
  // `kept_columns` both rely on that order, so the recipe must not be reordered after a fit.
  nb::object Z = nb::module_::import_("torch").attr("cat")(parts, 1).attr("numpy")();
  // The context is built last because it needs the row count that the layers agreed on.
  nb::object S =
      context_rows(self.attr("context"), nb::cast<std::string>(self.attr("context_kind")), input,
                   self.attr("model"), rows);
  return {S, Z};
}

// Picks columns by their index in the full Z of `batch_rows`, so it must be given that matrix and
// not one that has already been narrowed. The columns come out in the order in which `fit` stored
// them.
nb::object kept_columns(nb::handle self, nb::handle Z) {
  return numpy().attr("take")(Z, self.attr("kept_columns"), "axis"_a = 1);
}

// Conformal rank: the ceil((n + 1)(1 - rate))-th smallest held-out score, so new clean data
// exceeds it at most `rate` of the time; with too few rows for that rank, the largest score.
double threshold_at(nb::handle sorted_scores, double rate) {
  const auto n = static_cast<double>(nb::len(sorted_scores));
  // With 200 scores and a rate of 0.01, 201 x 0.99 = 198.99 gives rank 199, which leaves one score
  // ranked above the threshold. The 1e-9 keeps a product that rounding pushed just over a whole
  // number from moving up to the next rank.
  auto rank = static_cast<std::int64_t>(std::ceil((n + 1.0) * (1.0 - rate) - 1e-9));
  // With 50 scores and a rate of 0.01, 51 x 0.99 = 50.49 asks for rank 51, which does not exist,
  // so the largest score is taken. The lower bound of 1 keeps the index below from going negative
  // when the rate is close to 1.
  rank = std::min<std::int64_t>(std::max<std::int64_t>(rank, 1), static_cast<std::int64_t>(n));
  return nb::cast<double>(sorted_scores[rank - 1]);
}

// Widths of the kept columns inside each layer's range, layers that lost every column left out.
nb::tuple block_sizes(nb::handle recipe, const std::vector<std::int64_t>& kept) {
  // Walks the layers and the kept indices together in one pass, which needs `kept` in ascending
  // order, as `flatnonzero` returns it. For layer widths 4, 3, 2 and kept columns 0, 2, 7, 8, the
  // ranges end at 4, 7 and 9 and hold 2, 0 and 2 columns, so the result is (2, 2).
  nb::list sizes;
  std::int64_t start = 0;
  std::size_t next = 0;
  for (nb::handle entry : recipe) {
    const std::int64_t end = start + nb::cast<std::int64_t>(entry["width"]);
    std::int64_t count = 0;
    while (next < kept.size() && kept[next] < end) ++count, ++next;
    if (count > 0) sizes.append(count);
    start = end;
  }
  return nb::tuple(sizes);
}

// ---------------------------------------------------------------------------------------------
// Methods

nb::object watch_init(const CallArgs& a) {
  // The arguments arrive in the order declared for `__init__` in the module's init code, with
  // `self` first; changing one order means changing the other. The plain settings are checked
  // before the model runs or any hook is attached.
  nb::handle self = a[0], model = a[1], example = a[2], context = a[3];
  if (!context.is_none() && !PyCallable_Check(context.ptr()))
    host::raise(PyExc_TypeError, "ModelWatch: context must be a function or None, got %.200s",
                Py_TYPE(context.ptr())->tp_name);
  const double holdout = unit_share(a[4], "holdout_share");
  const double rate = unit_share(a[5], "false_alarm_rate");
  nb::int_ seed = host::to_int(a[6], "random_state");
  nb::dict settings =
      a[7].is_none() ? nb::dict() : copy(host::exact_dict(a[7], "monitor_settings"));
  // `fit` derives the block sizes from the columns that survive and writes them into the settings
  // itself, so a caller's value would be overwritten. Refusing it here makes that visible.
  if (settings.contains("block_sizes"))
    host::raise(PyExc_ValueError,
                "ModelWatch: monitor_settings may not set block_sizes; the watch gives one block "
                "per layer");

  nb::object input = model_input(example);
  // The kind is settled once, from the example, and stored. Later batches are turned into context
  // rows by that kind instead of being classified again.
  const std::string kind = context.is_none() ? default_context_kind(input, model) : "custom";
  nb::object instrumentor =
      nb::module_::import_("zeptrel.core.instrumentor").attr("AutoInstrumentor")(model);
  nb::list layers = nb::list(instrumentor.attr("auto_select_layers")(input));
  if (nb::len(layers) == 0)
    host::raise(PyExc_ValueError,
                "ModelWatch: no layer of the model returned a tensor of two or more dimensions "
                "for the example batch");
  instrumentor.attr("enable_selected_hooks")();
  // From here on the model carries hooks. If the constructor raises, the caller gets no watch to
  // call `close()` on, so the catch block detaches the hooks before passing the exception on.
  try {
    run_model(model, input);
    nb::object acts = instrumentor.attr("get_activations")();
    nb::list recipe;
    for (nb::handle layer : layers) {
      nb::object output = acts[layer];
      // The rule follows from the number of dimensions of the example's output and is stored with
      // the resulting width. Every later batch is reduced by that stored rule, whatever its own
      // rank, and has to match that width.
      const std::string rule = rule_for_rank(nb::cast<std::int64_t>(output.attr("dim")()), layer);
      nb::object features = layer_features(output, rule, attention_mask(input), layer);
      nb::dict entry;
      entry["layer"] = layer;
      entry["rule"] = rule.c_str();
      entry["width"] = features.attr("shape")[1];
      recipe.append(entry);
    }
    // These attributes must be in place before the `batch_rows` call below, which reads the model,
    // instrumentor, recipe and context from `self`. That call runs the model on the example a
    // second time.
    self.attr("model") = model;
    self.attr("instrumentor") = instrumentor;
    self.attr("layers") = layers;
    self.attr("recipe") = recipe;
    self.attr("context") = context;
    self.attr("context_kind") = kind.c_str();
    self.attr("holdout_share") = holdout;
    self.attr("false_alarm_rate") = rate;
    self.attr("random_state") = seed;
    self.attr("monitor_settings") = settings;
    self.attr("monitor") = nb::none();
    self.attr("kept_columns") = nb::list();
    self.attr("dropped_columns") = nb::list();
    self.attr("tau") = nb::none();
    self.attr("heldout_false_alarm_rate") = nb::none();
    self.attr("closed") = false;
    batch_rows(self, example);  // the context function fails here, not in the middle of a fit
  } catch (...) {
    instrumentor.attr("close")();
    throw;
  }
  return nb::none();
}

nb::object watch_fit(const CallArgs& a) {
  nb::handle self = a[0], batches = a[1];
  require_open(self, "fit");
  nb::module_ np = numpy();
  nb::list S_parts, Z_parts;
  // A dict or a tensor can itself be iterated, giving keys or single samples, so these two are
  // recognised as one batch first. A tuple or list is read as a collection of batches: a lone
  // (inputs, labels) pair has to be wrapped in a list, or its labels would be run as a second
  // batch.
  const bool one_batch =
      PyDict_Check(batches.ptr()) ||
      PyObject_IsInstance(batches.ptr(), nb::module_::import_("torch").attr("Tensor").ptr()) == 1;
  auto add = [&](nb::handle batch) {
    auto [S, Z] = batch_rows(self, batch);
    S_parts.append(S);
    Z_parts.append(Z);
  };
  if (one_batch)
    add(batches);
  else
    for (nb::handle batch : batches) add(batch);
  if (nb::len(S_parts) == 0) host::raise(PyExc_ValueError, "ModelWatch.fit: no batches to fit on");
  // All rows are joined before the split, so the held-out rows are drawn from all the batches and
  // not from the last ones. The features of the whole fitting set are therefore in memory at once.
  nb::object S = np.attr("concatenate")(S_parts), Z = np.attr("concatenate")(Z_parts);

  const std::int64_t n = nb::cast<std::int64_t>(S.attr("shape")[0]);
  const double share = nb::cast<double>(self.attr("holdout_share"));
  // With the default share of 0.2, ten samples give 2 held-out and 8 fitting rows. Three samples
  // are the fewest that pass: 0.6 rounds to 1 and leaves 2, whereas two samples round 0.4 down to
  // 0 and are refused.
  const auto held = static_cast<std::int64_t>(std::llround(share * static_cast<double>(n)));
  if (held < 1 || n - held < 2)
    host::raise(PyExc_ValueError,
                "ModelWatch.fit: %lld samples cannot be split into fitting rows and a held-out "
                "share of %g (each side needs rows)",
                static_cast<long long>(n), share);
  // The generator is made anew from the stored seed, so fitting again on the same number of rows
  // gives the same split. The first `held` entries of the permutation are held out and the rest
  // are fitted on, so no row is on both sides.
  nb::object order =
      np.attr("random").attr("default_rng")(self.attr("random_state")).attr("permutation")(n);
  nb::object held_rows = order[nb::slice(std::int64_t{0}, held, std::int64_t{1})];
  nb::object fit_rows = order[nb::slice(held, n, std::int64_t{1})];

  nb::object Z_fit = Z[fit_rows];
  // The bound grows with the column's mean: a mean of 3 allows a spread of 4e-6, a mean of 0
  // allows 1e-6. Only fitting rows are used, so the held-out rows have no say in which columns are
  // kept.
  nb::object spread_bound =
      np.attr("abs")(Z_fit.attr("mean")(0)).attr("__add__")(1.0).attr("__mul__")(kConstantSpread);
  nb::object constant = np.attr("less_equal")(Z_fit.attr("std")(0), spread_bound);
  nb::object kept = np.attr("flatnonzero")(np.attr("logical_not")(constant));
  nb::object dropped = np.attr("flatnonzero")(constant);
  const auto kept_list = nb::cast<std::vector<std::int64_t>>(kept.attr("tolist")());
  if (kept_list.empty())
    host::raise(PyExc_ValueError,
                "ModelWatch.fit: every activation column is constant on the fitting rows");

  nb::dict settings = copy(self.attr("monitor_settings"));
  // A seed in the caller's monitor settings wins over the watch's own. `block_sizes` is set on
  // every fit because the kept columns can differ from one fit to the next.
  if (!settings.contains("random_state")) settings["random_state"] = self.attr("random_state");
  settings["block_sizes"] = block_sizes(self.attr("recipe"), kept_list);
  nb::object monitor_type =
      nb::module_::import_("zeptrel.core.kelvane").attr("BlockwiseAssociationMonitor");
  // The settings dict is passed as keyword arguments, so an unknown key is reported by the
  // monitor's constructor. A failed call returns null, which is turned into the pending Python
  // exception below.
  nb::object monitor =
      nb::steal(PyObject_Call(monitor_type.ptr(), nb::tuple().ptr(), settings.ptr()));
  if (!monitor.is_valid()) throw nb::python_error();
  auto rows = [&](nb::handle matrix, nb::handle which) {
    return float32_rows(nb::object(matrix[which]));
  };
  auto kept_rows = [&](nb::handle which) {
    return float32_rows(np.attr("take")(nb::object(Z[which]), kept, "axis"_a = 1));
  };
  // The monitor never trains on the held-out rows. Their scores therefore stand in for those of
  // new clean data, which the rank in `threshold_at` depends on.
  monitor.attr("fit")(rows(S, fit_rows), kept_rows(fit_rows));
  nb::object held_scores = monitor.attr("score_batch")(rows(S, held_rows), kept_rows(held_rows));
  const double tau =
      threshold_at(np.attr("sort")(held_scores), nb::cast<double>(self.attr("false_alarm_rate")));
  // Uses the same strict comparison as `watch_score`, so a score equal to `tau` counts as no alarm
  // in both places.
  nb::object measured = np.attr("greater")(held_scores, tau).attr("mean")();

  // The results are stored only after fitting and scoring have succeeded. If an earlier step
  // throws, a watch that was fitted before keeps its old monitor, columns and threshold, which
  // still belong together.
  self.attr("monitor") = monitor;
  self.attr("kept_columns") = kept.attr("tolist")();
  self.attr("dropped_columns") = dropped.attr("tolist")();
  self.attr("tau") = tau;
  self.attr("heldout_false_alarm_rate") = nb::float_(measured);
  return held_scores;
}

nb::object watch_features(const CallArgs& a) {
  require_open(a[0], "features");
  require_fitted(a[0], "features");
  auto [S, Z] = batch_rows(a[0], a[1]);
  return nb::make_tuple(S, float32_rows(kept_columns(a[0], Z)));
}

nb::object watch_score(const CallArgs& a) {
  require_open(a[0], "score");
  require_fitted(a[0], "score");
  auto [S, Z] = batch_rows(a[0], a[1]);
  // Z is cut down to the columns that the monitor was fitted on; the full matrix would not match
  // its block sizes.
  nb::object scores =
      a[0].attr("monitor").attr("score_batch")(S, float32_rows(kept_columns(a[0], Z)));
  nb::object alarms = numpy().attr("greater")(scores, a[0].attr("tau"));
  return nb::make_tuple(scores, alarms);
}

nb::object watch_close(const CallArgs& a) {
  // Only the capture ends here. The monitor, threshold and column lists stay on `self`, which is
  // why `save` still works afterwards and checks only that the watch is fitted.
  a[0].attr("instrumentor").attr("close")();
  a[0].attr("closed") = true;
  return nb::none();
}

nb::object watch_save(const CallArgs& a) {
  require_fitted(a[0], "save");
  return save_watch(a[0], a[1]);
}

// `load` is registered as a static method, so the first argument is the path and not a watch.
nb::object watch_load(const CallArgs& a) { return load_watch(a[0], a[1], a[2]); }

const char* kWatchDoc = R"(Watches a PyTorch model from capture to alarm.

Given the model and an example batch, the watch chooses a shallow, a middle and a deep layer
(`AutoInstrumentor.auto_select_layers`), keeps their outputs, and turns every batch into rows:

- `Z`, per layer in `layers`, by its rule in `recipe`: a (batch, width) output is taken as it
  is ("vector"); a (batch, tokens, width) output is averaged over its tokens ("token_mean"),
  over the real tokens only when the batch is a dict with an `attention_mask` whose shape is
  (batch, tokens); an output of four or more dimensions, (batch, channels, ...), becomes its
  channel means ("channel_mean").
- `S`, the context: `context(model_input)` when a function is given (its result is read as a
  (batch, features) float32 matrix); otherwise, for float image batches (batch, channels,
  height, width), a 4x4 average-pooled thumbnail of every channel followed by the image's mean
  and standard deviation over all its pixels; for dict batches with integer `input_ids`, the
  mean of the model's own input embeddings (`model.get_input_embeddings().weight`) over the
  real tokens followed by log(1 + token count) (`context_kind` "token_embedding"), or, for a
  model without such a table, the share of the real tokens in each of 64 hashed token-id
  buckets followed by log(1 + token count) ("tokens").

A batch is what a loader yields: a tuple or list (inputs, labels, ...) gives its first item
to the model, anything else is the model's input itself; a dict input is passed as keyword
arguments. `fit` sets the association monitor, `tau` and `heldout_false_alarm_rate`;
`score` returns scores and alarms; `save` and `load` keep everything but the model in one
JSON file. The hooks stay attached until `close()`, which sets `closed`; a closed watch
refuses to fit, score or give features, saying so, and can still be saved.)";

}  // namespace

nb::handle watch_class() { return nb::handle(watch_type); }

void attach_instrumentor(nb::handle self, nb::handle model, nb::handle layers) {
  nb::object instrumentor =
      nb::module_::import_("zeptrel.core.instrumentor").attr("AutoInstrumentor")(model);
  // The layers are given by the caller and not chosen from an example batch, so no forward pass is
  // run. The selection has to be set before the hooks are enabled, because enabling acts on the
  // selected layers.
  instrumentor.attr("selected") = nb::list(layers);
  instrumentor.attr("enable_selected_hooks")();
  self.attr("model") = model;
  self.attr("instrumentor") = instrumentor;
  self.attr("closed") = false;
}

}  // namespace zeptrel::watch

NB_MODULE(watch, m) {
  namespace nb = nanobind;
  namespace host = zeptrel::host;
  namespace w = zeptrel::watch;
  m.doc() =
      "A model watch: capture, features, context, monitor, threshold and alarms in one object.";
  // Imported while the module loads because the `no_grad` wrappers below are built then; without
  // PyTorch the import of this module fails.
  nb::module_ torch = nb::module_::import_("torch");
  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::method(w::kModule, std::move(declaration), impl);
  };
  // Wraps the methods that run the model, so that no autograd graph is recorded during the forward
  // pass. `batch_rows` needs this as well: `.numpy()` refuses a tensor that requires gradients,
  // and under `no_grad` the result of `cat` does not.
  auto no_grad = [&](nb::object function) { return torch.attr("no_grad")()(function); };
  nb::dict ns;
  ns["__init__"] = no_grad(method({"ModelWatch.__init__",
                                   {{"model", "nn.Module"},
                                    {"example_batch", "Any"},
                                    {"context", "Optional[Callable[[Any], Any]]", nb::none()},
                                    {"holdout_share", "float", nb::float_(0.2)},
                                    {"false_alarm_rate", "float", nb::float_(0.01)},
                                    {"random_state", "int", nb::int_(0)},
                                    {"monitor_settings", "Optional[Dict[str, Any]]", nb::none()}},
                                   nullptr,
                                   nullptr},
                                  w::watch_init));
  ns["fit"] = no_grad(method(
      {"ModelWatch.fit",
       {{"batches", "Iterable[Any]"}},
       "np.ndarray",
       R"(Fit on clean batches (a DataLoader, a list of batches; a single tensor or dict is one
batch) and return the held-out rows' scores.

The rows are shuffled with `random_state`; a `holdout_share` of them is held out and the rest
fit a `BlockwiseAssociationMonitor` (its settings from `monitor_settings`, one block per layer).
Columns constant on the fitting rows (spread at most 1e-6 x (1 + |mean|)) are dropped first
and listed in `dropped_columns`. `tau` is the ceil((n + 1)(1 - false_alarm_rate))-th smallest
held-out score (the largest when fewer rows allow no such rank), so new clean data crosses it
at most `false_alarm_rate` of the time; `heldout_false_alarm_rate` is the share of held-out
rows above it. The monitor's own `tau`, set from its training rows, is left as it is.)"},
      w::watch_fit));
  ns["features"] = no_grad(
      method({"ModelWatch.features",
              {{"batch", "Any"}},
              "Tuple[np.ndarray, np.ndarray]",
              "(S, Z) of one batch as the fitted monitor sees them: float32, C-contiguous, the\n"
              "dropped columns left out of Z."},
             w::watch_features));
  ns["score"] = no_grad(method(
      {"ModelWatch.score",
       {{"batch", "Any"}},
       "Tuple[np.ndarray, np.ndarray]",
       "Run the model on one batch and return (scores, alarms): the monitor's float64 score\n"
       "of every sample and whether it exceeds `tau`."},
      w::watch_score));
  ns["save"] = method(
      {"ModelWatch.save",
       {{"path", "Union[str, os.PathLike]"}},
       nullptr,
       "Write the fitted watch to one JSON file: the monitor dictionary, the layer names, the\n"
       "feature recipe, the context kind, the dropped columns and the threshold. The file is\n"
       "written beside its destination and moved into place, so a failure leaves no partial file."},
      w::watch_save);
  ns["load"] = host::static_method(host::function(
      w::kModule,
      {"ModelWatch.load",
       {{"path", "Union[str, os.PathLike]"},
        {"model", "nn.Module"},
        {"context", "Optional[Callable[[Any], Any]]", nb::none()}},
       "ModelWatch",
       "Rebuild a watch saved with `save` on `model` (the same network; its weights are not in\n"
       "the file), hooking the saved layers. A watch fitted with a context function needs the\n"
       "same function again; one fitted with a default context takes none."},
      w::watch_load));
  ns["close"] = method(
      {"ModelWatch.close",
       {},
       nullptr,
       "Remove the watch's hooks from the model and set `closed`; a closed watch fits and scores\n"
       "nothing (it raises RuntimeError saying it is closed) but can still be saved."},
      w::watch_close);
  nb::object watch_type = host::make_class(w::kModule, "ModelWatch", ns, w::kWatchDoc);
  m.attr("ModelWatch") = watch_type;
  // `release` hands this local's reference over to the namespace-level pointer, which the `w::`
  // prefix tells apart from the local of the same name.
  w::watch_type = watch_type.release().ptr();
}
