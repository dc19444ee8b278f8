// zeptrel.core.tolvern: the context feature engineer that the association monitor calls.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/native_function.hpp"
#include "host/py_objects.hpp"
#include "zeptrel/core/standardize.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using zeptrel::host::CallArgs;
using zeptrel::host::Param;

namespace {

constexpr const char* kModule = "zeptrel.core.tolvern";
// to_dict writes this tag and from_dict compares against it, so changing it makes every dictionary
// saved with the old tag be refused. A dictionary without a "type" would still load.
constexpr const char* kTag = "neural_feature_engineer_v1";

// What the module binds when it loads; it lives as long as the process. from_dict reads
// NeuralFeatureEngineer from the module at every call, so that a class rebound there is the one
// it makes.
struct ModuleState {
  // Null until the first statement of NB_MODULE fills it. from_dict uses it without a check, which
  // holds because from_dict is only reachable from Python through the module made there.
  PyObject* module = nullptr;
};
ModuleState state;

// Fills a one-row matrix through its raw data pointer, then flattens it: three values go in as
// shape (1, 3) and come out as shape (3,). An empty vector gives an array of length 0.
nb::object float32_array_from(const std::vector<float>& values) {
  float* data = nullptr;
  nb::object matrix =
      zeptrel::host::new_float32_matrix(1, static_cast<std::int64_t>(values.size()), &data);
  std::copy(values.begin(), values.end(), data);
  return matrix.attr("reshape")(-1);
}

// 4,194,304 matrix entries, not rows: transform_with divides this by the column count, so 64
// columns give slices of 65,536 rows.
constexpr std::int64_t kEntriesPerSlice = std::int64_t{1} << 22;

// Applies the fitted statistics held in the engineer's attributes to `S`.
nb::object transform_with(nb::handle self, nb::handle S, const char* what) {
  // mean_ alone decides whether the engineer is fitted. This relies on mean_ and scale_ being None
  // together or set together, which __init__, fit_transform and from_dict all keep to.
  nb::object mean_attr = self.attr("mean_");
  if (mean_attr.is_none())
    zeptrel::host::raise(
        PyExc_ValueError,
        "%s: this NeuralFeatureEngineer is not fitted yet; call fit_transform first", what);
  const zeptrel::host::MatrixView x = zeptrel::host::float32_matrix(S, what);
  // The fitted width is taken from mean_ and compared before either vector is read, so a mismatch
  // is reported with both column counts. Past this check x.cols is the length asked of both
  // vectors.
  const auto fitted_width = static_cast<std::int64_t>(nb::len(mean_attr));
  if (x.cols != fitted_width)
    zeptrel::host::raise(PyExc_ValueError,
                         "%s: S has %lld columns, but the engineer was fitted on %lld", what,
                         static_cast<long long>(x.cols), static_cast<long long>(fitted_width));
  // These hold the arrays that the raw pointers below read from. They must outlive the loop: it
  // gives up the GIL, and another thread may then rebind mean_ or scale_ on the same engineer.
  nb::object mean_owner, scale_owner;
  const float* mean = zeptrel::host::float32_vector(mean_attr, x.cols, mean_owner, "mean_");
  const float* scale =
      zeptrel::host::float32_vector(self.attr("scale_"), x.cols, scale_owner, "scale_");
  float* out = nullptr;
  // The output is a new array, so the caller's S is not written to. With no rows the loop below
  // does not run and the empty matrix is returned.
  nb::object result = zeptrel::host::new_float32_matrix(x.rows, x.cols, &out);
  // In slices of a few milliseconds, looking for signals between them: scoring a long batch
  // starts here, and Ctrl-C must not wait for the whole of S to be standardised.
  const std::int64_t slice_rows =
      std::max<std::int64_t>(1, kEntriesPerSlice / std::max<std::int64_t>(x.cols, 1));
  // The last slice takes what is left: 100,000 rows of 64 columns run as 65,536 and then 34,464.
  // The inner max above avoids a division by zero when there are no columns, and the outer one
  // keeps the step at one row or more, without which a very wide matrix would never advance.
  for (std::int64_t first = 0; first < x.rows; first += slice_rows) {
    const std::int64_t rows = std::min(slice_rows, x.rows - first);
    {
      // Only arithmetic on raw pointers may run in this scope. It closes before the signal check,
      // which needs the GIL back.
      nb::gil_scoped_release released;
      zeptrel::core::standardize(x.data + first * x.cols, rows, x.cols, mean, scale,
                                 out + first * x.cols);
    }
    // A signal handler that raises, as Ctrl-C does by default, ends the call here and the partly
    // filled result is dropped. When fit_transform is the caller, it catches this to restore its
    // earlier statistics.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
  return result;
}

// None in both attributes is the unfitted state that transform_with tests for and to_dict writes
// out as None. from_dict also passes through here before it sets its own values.
nb::object engineer_init(const CallArgs& a) {
  nb::handle self = a[0];
  self.attr("mean_") = nb::none();
  self.attr("scale_") = nb::none();
  return nb::none();
}

nb::object engineer_fit_transform(const CallArgs& a) {
  nb::handle self = a[0];
  const char* what = "NeuralFeatureEngineer.fit_transform";
  // Conversion and the row check come before any attribute is touched, so a refused S leaves an
  // earlier fit as it was.
  const zeptrel::host::MatrixView x = zeptrel::host::float32_matrix(a[1], what);
  if (x.rows == 0)
    zeptrel::host::raise(PyExc_ValueError, "%s needs at least one row to learn from", what);
  zeptrel::core::ColumnStats stats;
  {
    // The whole pass over S is one call without the GIL, and signals are not looked at during it.
    // A Ctrl-C pressed here takes effect after the first slice of the transform that follows.
    nb::gil_scoped_release released;
    stats = zeptrel::core::fit_column_stats(x.data, x.rows, x.cols);
  }
  // The statistics are stored before the transform so that it reads exactly what was learnt;
  // an interrupted transform puts the previous ones back.
  nb::object previous_mean = self.attr("mean_"), previous_scale = self.attr("scale_");
  self.attr("mean_") = float32_array_from(stats.mean);
  self.attr("scale_") = float32_array_from(stats.scale);
  try {
    // Passes on the array already converted above rather than a[1], so the rows standardised are
    // the ones the statistics were learnt from.
    return transform_with(self, x.owner, what);
  } catch (...) {
    // On a first fit the previous values are None, so a failure makes the engineer unfitted again.
    // Setting attributes needs the GIL, which unwinding out of the transform has already taken
    // back.
    self.attr("mean_") = previous_mean;
    self.attr("scale_") = previous_scale;
    throw;
  }
}

nb::object engineer_transform(const CallArgs& a) {
  return transform_with(a[0], a[1], "NeuralFeatureEngineer.transform");
}

nb::object engineer_to_dict(const CallArgs& a) {
  nb::handle self = a[0];
  nb::dict d;
  d["type"] = kTag;
  // The dictionary keys are the attribute names without their trailing underscore: "mean" is read
  // from mean_. from_dict looks for these same keys.
  for (const char* key : {"mean", "scale"}) {
    nb::object value = self.attr((std::string(key) + "_").c_str());
    // tolist turns each float32 into a Python float, which holds it exactly, so narrowing it again
    // in statistics_entry gives back the same bits.
    d[key] = value.is_none() ? nb::object(nb::none())
                             : zeptrel::host::asarray_float32(value).attr("tolist")();
  }
  return d;
}

// Reads one stored statistics vector: None, or a list of finite real numbers.
nb::object statistics_entry(nb::dict d, const char* key) {
  // A missing key is an error, while a key present with None is returned as it is and stands for
  // an unfitted engineer.
  if (!d.contains(key)) throw nb::key_error(key);
  nb::object value = d[key];
  if (value.is_none()) return value;
  // Exactly a list: a tuple, an array or a subclass of list is refused.
  if (!PyList_CheckExact(value.ptr()))
    zeptrel::host::raise(
        PyExc_TypeError,
        "NeuralFeatureEngineer.from_dict: '%s' must be a list of numbers, got %.200s", key,
        Py_TYPE(value.ptr())->tp_name);
  std::vector<float> values;
  for (nb::handle item : value) {
    // Subclasses of float and int pass too, so True is read as 1.0.
    if (!PyFloat_Check(item.ptr()) && !PyLong_Check(item.ptr()))
      zeptrel::host::raise(PyExc_TypeError,
                           "NeuralFeatureEngineer.from_dict: '%s' holds a %.200s, expected numbers",
                           key, Py_TYPE(item.ptr())->tp_name);
    values.push_back(static_cast<float>(zeptrel::host::to_double(item, key)));
    // NaN or infinity (also a finite number beyond float32's range) would poison every
    // engineered row.
    if (!std::isfinite(values.back()))
      zeptrel::host::raise(
          PyExc_ValueError,
          "NeuralFeatureEngineer.from_dict: '%s' entry %zu is %R; statistics must be finite", key,
          values.size() - 1, item.ptr());
  }
  return float32_array_from(values);
}

nb::object engineer_from_dict(const CallArgs& a) {
  nb::dict d = zeptrel::host::exact_dict(a[0], "value");
  // The comparison is Python's own equality, so a "type" that is not a string is simply unequal
  // and gets the same ValueError.
  if (d.contains("type") && !nb::str(kTag).equal(d["type"]))
    zeptrel::host::raise(PyExc_ValueError,
                         "NeuralFeatureEngineer.from_dict: 'type' is %R, expected '%s'",
                         nb::object(d["type"]).ptr(), kTag);
  nb::object mean = statistics_entry(d, "mean");
  nb::object scale = statistics_entry(d, "scale");
  // Both None passes and gives an unfitted engineer; one None, or lengths 3 and 2, is refused. The
  // None tests come first because None has no length.
  if (mean.is_none() != scale.is_none() || (!mean.is_none() && nb::len(mean) != nb::len(scale)))
    zeptrel::host::raise(
        PyExc_ValueError,
        "NeuralFeatureEngineer.from_dict: 'mean' and 'scale' must have the same length");
  if (!scale.is_none()) {
    nb::object owner;
    const auto width = static_cast<std::int64_t>(nb::len(scale));
    const float* s = zeptrel::host::float32_vector(scale, width, owner, "scale");
    // A fitted scale is a spread plus kScaleEpsilon, never less: a smaller one (1e-40, say)
    // came from no fit and blows every engineered value up past any use.
    for (std::int64_t i = 0; i < width; ++i)
      if (!(s[i] >= zeptrel::core::kScaleEpsilon)) {
        // Both numbers are printed as NumPy float32 values to keep the message short: widened to a
        // Python float, a float32 of 1e-6 would read 9.999999974752427e-07.
        nb::object float32 = nb::module_::import_("numpy").attr("float32");
        zeptrel::host::raise(PyExc_ValueError,
                             "NeuralFeatureEngineer.from_dict: 'scale' entry %lld is %S; scales "
                             "must be at least %S, as fit_transform makes them",
                             static_cast<long long>(i), float32(s[i]).ptr(),
                             float32(zeptrel::core::kScaleEpsilon).ptr());
      }
  }
  // Made only after every check has passed, so a refused dictionary creates no engineer. The class
  // is called without arguments, so one rebound in the module must allow that and accept both
  // attributes being set.
  nb::object engineer = nb::handle(state.module).attr("NeuralFeatureEngineer")();
  engineer.attr("mean_") = mean;
  engineer.attr("scale_") = scale;
  return engineer;
}

}  // namespace

NB_MODULE(tolvern, m) {
  namespace host = zeptrel::host;
  state.module = host::keep(m);
  m.doc() =
      "Context feature engineering for the association monitor.\n\n"
      "The monitor never feeds the raw context S to its network: NeuralFeatureEngineer turns S\n"
      "into the features the network reads, each column standardised with the mean and spread\n"
      "learnt from the fitting data, and saves what it learnt as a plain dictionary that the\n"
      "monitor's own dictionary carries.";
  // Fixes the module name for the methods that take self. from_dict is declared without this
  // helper because it is static.
  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::method(kModule, std::move(declaration), impl);
  };
  nb::dict ns;
  ns["__init__"] = method({"NeuralFeatureEngineer.__init__",
                           {},
                           "None",
                           "Make an engineer that has learnt nothing yet (mean_ and scale_ None)."},
                          engineer_init);
  ns["fit_transform"] = method(
      {"NeuralFeatureEngineer.fit_transform",
       {{"S", "np.ndarray"}},
       "np.ndarray",
       "Learn each column's mean and population standard deviation (plus 1e-6) from S and\n"
       "return S standardised with them, as a new C-contiguous float32 array.\n\n"
       "Parameters\n"
       "----------\n"
       "S : array-like of shape (n_samples, s_dim)\n"
       "    Context rows to learn from: anything NumPy converts to float32, in any memory\n"
       "    layout.\n\n"
       "Returns\n"
       "-------\n"
       "S_eng : ndarray of shape (n_samples, s_dim)\n"
       "    (S - mean_) / scale_, in float32.\n\n"
       "Raises\n"
       "------\n"
       "ValueError\n"
       "    If S is not two-dimensional or has no rows; nothing is learnt then. NumPy's own\n"
       "    error ends the call when S cannot be converted to float32."},
      engineer_fit_transform);
  ns["transform"] =
      method({"NeuralFeatureEngineer.transform",
              {{"S", "np.ndarray"}},
              "np.ndarray",
              "Standardise S with the statistics learnt by fit_transform.\n\n"
              "Parameters\n"
              "----------\n"
              "S : array-like of shape (n_samples, s_dim)\n"
              "    Context rows with as many columns as the fitting data had.\n\n"
              "Returns\n"
              "-------\n"
              "S_eng : ndarray of shape (n_samples, s_dim)\n"
              "    (S - mean_) / scale_, a new C-contiguous float32 array.\n\n"
              "Raises\n"
              "------\n"
              "ValueError\n"
              "    If the engineer is not fitted yet, S is not two-dimensional, or S\n"
              "    has another number of columns than the fitting data."},
             engineer_transform);
  ns["to_dict"] =
      method({"NeuralFeatureEngineer.to_dict",
              {},
              "Dict[str, Any]",
              "Return the fitted statistics as a plain, JSON-serialisable dict.\n\n"
              "Returns\n"
              "-------\n"
              "d : dict\n"
              "    {\"type\": \"neural_feature_engineer_v1\", \"mean\": [...], \"scale\": [...]}:\n"
              "    the statistics as lists of floats, or None for an unfitted engineer."},
             engineer_to_dict);
  // Being static, it receives the dictionary itself as a[0], where the other implementations find
  // self.
  ns["from_dict"] = host::static_method(host::function(
      kModule,
      {"NeuralFeatureEngineer.from_dict",
       {{"value", "Dict[str, Any]"}},
       "'NeuralFeatureEngineer'",
       "Rebuild an engineer from to_dict's result; its transform is bit-identical.\n\n"
       "Parameters\n"
       "----------\n"
       "value : dict\n"
       "    A dictionary written by `to_dict` (exactly a dict); a missing \"type\" is accepted.\n\n"
       "Returns\n"
       "-------\n"
       "engineer : NeuralFeatureEngineer\n"
       "    A new engineer holding the stored statistics.\n\n"
       "Raises\n"
       "------\n"
       "TypeError\n"
       "    If value is not a dict, or \"mean\" or \"scale\" is neither None nor a list of\n"
       "    numbers.\n"
       "KeyError\n"
       "    If \"mean\" or \"scale\" is missing.\n"
       "ValueError\n"
       "    If \"type\" names another format, only one of \"mean\" and \"scale\" is None,\n"
       "    their lengths differ, a statistic is not finite, or a scale is below 1e-06\n"
       "    (fit_transform never makes one that small)."},
      engineer_from_dict));
  // from_dict looks the class up under this attribute name, so the two must be renamed together.
  m.attr("NeuralFeatureEngineer") = host::make_class(
      kModule, "NeuralFeatureEngineer", ns,
      "Standardises each context column with the mean and spread learnt from the fitting data.\n\n"
      "A column's spread is its population standard deviation plus 1e-6, so a constant column\n"
      "becomes zeros rather than a division by zero. The monitor makes one with no arguments,\n"
      "calls `fit_transform` once per fit and `transform` whenever it scores; it works the same\n"
      "way on its own.\n\n"
      "Attributes\n"
      "----------\n"
      "mean_ : ndarray of shape (s_dim,) or None\n"
      "    Column means learnt by `fit_transform`, float32; None until fitted.\n"
      "scale_ : ndarray of shape (s_dim,) or None\n"
      "    Column standard deviations plus 1e-6, float32; None until fitted.");
}
