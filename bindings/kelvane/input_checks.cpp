// What the monitor refuses in, or warns about, the data and dictionaries it is given: the shape
// rule of fit and score_batch, layouts that cannot train, fits whose covariance cannot be trusted,
// and restored values that would score garbage.
#include <cmath>
#include <string>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/configuration.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/parameters.hpp"
#include "zeptrel/core/constants.hpp"
#include "zeptrel/core/input_rules.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

// The message of the RuntimeError raised for an unusable layout or a failed training; the
// particular reason travels in the cause, so callers can match on this one text.
constexpr const char* kFailedToTrain = "Association monitor failed to train";

// The core rules answer with a text that is empty when there is nothing to refuse, so a call to
// one can be wrapped in this directly; any other text becomes a ValueError.
void raise_if(const std::string& problem) {
  if (!problem.empty()) throw nb::value_error(problem.c_str());
}

void warn(const std::string& message) {
  // A nonzero result means that the caller's warning filters turned the warning into an exception.
  // It is already set in the interpreter, and throwing here carries it out so that the fit stops.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
}

// The (rows, columns) of a two-dimensional array; nothing for any other value, whose rank the
// engines report in their own words.
std::optional<std::pair<std::int64_t, std::int64_t>> matrix_shape(nb::handle value) {
  // NumPy arrays take the direct route. Anything else is asked for its `shape`, which must be a
  // tuple or a subclass of it, as PyTorch's torch.Size is.
  if (auto shape = host::ndarray_matrix_shape(value)) return shape;
  nb::object shape = host::optional_attr(value, "shape");
  if (!PyTuple_Check(shape.ptr()) || nb::len(shape) != 2) return std::nullopt;
  return std::pair{host::to_saturated_int64(shape[0], "rows"),
                   host::to_saturated_int64(shape[1], "columns")};
}

// The layout's total width: the end of its last column range. A tuple of plain integers, as
// every scoring call meets it, is summed without making the ranges.
std::int64_t layout_width(nb::handle block_sizes) {
  // Only an exact tuple is read through the unchecked tuple macros; lists, None and tuple
  // subclasses go to the column ranges below.
  if (PyTuple_CheckExact(block_sizes.ptr())) {
    std::int64_t width = 0;
    bool plain = true;
    // Stops at the first size that is not plain; the sum so far is then dropped and the ranges
    // decide instead. An empty tuple stays plain and gives 0.
    for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(block_sizes.ptr()); ++i) {
      PyObject* size = PyTuple_GET_ITEM(block_sizes.ptr(), i);
      int overflow = 0;
      // The overflow variant reports a huge integer through the flag and leaves no Python error
      // pending, so the slower route can still run.
      const long long v =
          PyLong_CheckExact(size) ? PyLong_AsLongLongAndOverflow(size, &overflow) : 0;
      // The exact type test leaves out bool and NumPy integers, which the ranges handle. For
      // example, (3, 4, 5) gives 12 here, while a negative size or one above 2^40 is left to the
      // ranges.
      plain = PyLong_CheckExact(size) && !overflow && v >= 0 && v <= (std::int64_t{1} << 40);
      width += v;
    }
    if (plain) return width;
  }
  auto ranges = column_ranges(block_sizes);
  return ranges.empty() ? 0 : host::to_saturated_int64(ranges.back().second, "block_sizes");
}

// The first `shown` of the column indices, then how many more there are.
std::string joined(nb::handle indices, std::size_t shown) {
  // With 25 indices and `shown` 20 the text lists the first 20 and ends in ", ... (5 more)"; with
  // three it is simply "0, 4, 7".
  std::string text;
  const std::size_t count = nb::len(indices);
  for (std::size_t i = 0; i < count && i < shown; ++i)
    text += (i ? ", " : "") + std::to_string(host::to_int64(indices[nb::int_(i)], "column"));
  if (count > shown) text += ", ... (" + std::to_string(count - shown) + " more)";
  return text;
}

// Warns when some columns of `X` hold one value on every fitting row.
void warn_about_constant_columns(nb::handle X, const char* name, const char* consequence) {
  auto shape = matrix_shape(X);
  // Without rows there is no first row to compare with, and indexing it would raise.
  if (!shape || shape->first == 0) return;
  // Equality, not a spread: no arithmetic, so no floating-point warnings of its own.
  nb::object constant =
      np().attr("flatnonzero")(np().attr("equal")(X, X[nb::int_(0)]).attr("all")("axis"_a = 0));
  // Each column was compared with its own first entry. A column that holds NaN is never counted,
  // because NaN is not equal to itself.
  const std::size_t count = nb::len(constant);
  if (count == 0) return;
  warn("fit: " + std::string(name) + " has " + std::to_string(count) + " constant column" +
       (count == 1 ? "" : "s") + " (0-based: " + joined(constant, 20) + "); " + consequence);
}

}  // namespace

void check_score_shapes(std::int64_t s_rows, std::int64_t z_rows, std::int64_t z_cols,
                        std::int64_t width) {
  // The row counts are checked first, so theirs is the error reported when both rules are broken.
  raise_if(core::row_count_problem("score_batch", s_rows, z_rows));
  raise_if(core::width_problem("score_batch", z_cols, width));
}

void check_score_inputs(nb::handle self, nb::handle S_eng, nb::handle Z) {
  auto s = matrix_shape(S_eng), z = matrix_shape(Z);
  if (s && z)
    check_score_shapes(s->first, z->first, z->second,
                       layout_width(self.attr(host::key("block_sizes"))));
}

void check_fit_inputs(nb::handle S, nb::handle Z) {
  // The rank comes first because everything below reads rows and columns. A flat array of n values
  // is refused here and not guessed to be one column or one row.
  for (auto [name, X] : {std::pair{"S", S}, std::pair{"Z", Z}})
    if (nb::len(nb::object(X.attr("shape"))) != 2)
      host::raise(PyExc_ValueError,
                  "fit: %s must be two-dimensional, one row per sample (a single column as "
                  "shape (n, 1)); it has shape %S",
                  name, X.attr("shape").ptr());
  auto s = matrix_shape(S), z = matrix_shape(Z);
  if (!s || !z) return;
  raise_if(core::row_count_problem("fit", s->first, z->first));
  // One sample, or the same sample on every row, leaves residuals without spread: their
  // covariance is singular and no threshold can be set.
  if (s->first < 2)
    host::raise(PyExc_ValueError, "fit: %lld row%s of S and Z; fitting needs at least 2 samples",
                static_cast<long long>(s->first), s->first == 1 ? "" : "s");
  // Compares every row with row 0 by broadcasting. A NaN anywhere makes the answer false, so such
  // data passes this test; if training then fails, raise_failed_training names the entry.
  auto same_rows = [](nb::handle X) {
    return host::truthy(np().attr("equal")(X, X[nb::int_(0)]).attr("all")());
  };
  // Both must be constant to be refused: if only one of them repeats a single row, the fit goes on
  // and the warnings below name its columns.
  if (same_rows(S) && same_rows(Z))
    host::raise(PyExc_ValueError,
                "fit: all %lld rows of S and Z are the same sample; fitting needs samples that "
                "differ, or the residual covariance cannot be inverted",
                static_cast<long long>(s->first));
  // Warnings follow all the refusals of this function, so a fit refused here does not warn first.
  // Under a filter that turns warnings into errors, the first one ends the fit before anything is
  // trained.
  warn_about_constant_columns(
      Z, "Z",
      "each gets the scale 1e-06, so the slightest change in one at scoring time scores in the "
      "billions. Leave them out of Z, or fit on data in which they vary.");
  warn_about_constant_columns(
      S, "S",
      "the context engineer gives each the scale 1e-06, so the slightest change in one at "
      "scoring time throws the predictions far off. Leave them out of S, or fit on data in which "
      "they vary.");
  // Counted on the columns of Z alone, since the residual covariance has one row and column for
  // each of them; the width of S plays no part.
  if (!core::enough_rows_for_covariance(z->first, z->second))
    warn("fit: " + std::to_string(z->first) + " rows for " + std::to_string(z->second) +
         " activation columns are too few to trust the residual covariance (it needs at least " +
         std::to_string(core::kMinRowsPerActivationColumn) +
         " rows per column); tau will be crossed by far more clean rows than tau_quantile "
         "promises. Fit on more rows, or on fewer activation columns.");
}

namespace {

// "Association monitor failed to train", with a ValueError saying why as its cause.
[[noreturn]] void raise_failed_to_train(const std::string& reason) {
  // The exception objects are built by hand so that the cause can be attached before raising.
  // PyException_SetCause takes over the reference it is given, hence the release().
  nb::object cause = nb::handle(PyExc_ValueError)(nb::str(reason.c_str()));
  nb::object error = nb::handle(PyExc_RuntimeError)(kFailedToTrain);
  PyException_SetCause(error.ptr(), cause.release().ptr());
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw nb::python_error();
}

// Where `values` (a matrix, or what NumPy makes of it) first holds NaN or infinity, as
// "row i, column j is v"; empty when it holds none.
std::string first_non_finite(nb::handle values) {
  nb::object array = np().attr("asarray")(values);
  // An array of another rank has no row and column to name, so it counts as having nothing to
  // report and the caller moves on to its next candidate.
  if (nb::len(nb::object(array.attr("shape"))) != 2) return "";
  // argwhere lists positions in row order, so its first entry has the lowest row, then the lowest
  // column: with NaN at (2, 0) and (1, 3), the report names row 1, column 3.
  nb::object bad = np().attr("argwhere")(np().attr("logical_not")(np().attr("isfinite")(array)));
  if (nb::len(bad) == 0) return "";
  nb::object where = bad[nb::int_(0)];
  nb::object row = where[nb::int_(0)], column = where[nb::int_(1)];
  return "row " + std::to_string(host::to_int64(row, "row")) + ", column " +
         std::to_string(host::to_int64(column, "column")) + " is " +
         nb::str(nb::object(array[nb::make_tuple(row, column)])).c_str();
}

}  // namespace

// The sum check in fit cannot catch an empty block: (4, 0, 3) still adds up to 7. Here it is
// refused as block 1, counting from 0.
void check_trainable_layout(nb::handle block_sizes) {
  std::size_t k = 0;
  for (nb::handle size : block_sizes) {
    // Compared by Python equality, so a zero of another integer type, such as NumPy's, is found
    // too.
    if (nb::int_(0).equal(size))
      raise_failed_to_train("block " + std::to_string(k) + " of the layout " +
                            nb::repr(block_sizes).c_str() +
                            " is empty; every block needs at least one column of Z");
    ++k;
  }
}

// Looks for the reason in the order the data flows, from the settings through the raw inputs to
// what was derived from them, so that the earliest bad value is named and not one that it caused
// further on.
void raise_failed_training(nb::handle self, nb::handle S, nb::handle Z, nb::handle S_eng,
                           nb::handle Z_blocks, nb::handle losses) {
  nb::object epochs = self.attr("epochs");
  if (training_epochs(self) < 1)
    raise_failed_to_train(std::string("epochs is ") + nb::repr(epochs).c_str() +
                          "; training needs at least one epoch");
  const std::string consequence = ", so no epoch's training loss was a finite number";
  for (auto [what, values] : {std::pair{"S", S}, std::pair{"Z", Z},
                              std::pair{"the engineered context (s_engineer's output)", S_eng}}) {
    const std::string where = first_non_finite(values);
    if (!where.empty()) raise_failed_to_train(std::string(what) + " " + where + consequence);
  }
  // Reached only when no bad entry was found in S, Z or the engineered context; standardising can
  // still produce one, for instance through a subclass's own _normalize_blocks.
  std::size_t k = 0;
  for (nb::handle block : Z_blocks) {
    const std::string where = first_non_finite(block);
    if (!where.empty())
      raise_failed_to_train("standardised block " + std::to_string(k) + " of Z " + where +
                            consequence);
    ++k;
  }
  // No bad entry was found, so the training itself is blamed, and the first loss is quoted as
  // evidence; "none" stands for an empty list of losses.
  raise_failed_to_train(std::string("no epoch's mean training loss was a finite number (the "
                                    "first was ") +
                        (nb::len(losses) ? nb::repr(losses[nb::int_(0)]).c_str() : "none") +
                        "); lower lr, or rescale S and Z");
}

nb::object inverse_residual_covariance(nb::handle cov) {
  nb::object linalg = np().attr("linalg");
  try {
    return linalg.attr("inv")(cov);
  } catch (nb::python_error& e) {
    // Only NumPy's own linear algebra error is reworded; any other, such as running out of memory,
    // passes through unchanged.
    if (!e.matches(linalg.attr("LinAlgError"))) throw;
    nb::raise_from(e, PyExc_ValueError,
                   "fit: the training residuals have no spread in some direction, so their "
                   "covariance cannot be inverted; fit on more samples that differ from each "
                   "other");
  }
}

void check_one_sample(const char* name, nb::handle array, nb::handle width) {
  if (!PyLong_CheckExact(width.ptr())) return;
  nb::tuple shape = array.attr("shape");
  // A one-dimensional array is already a single sample, whatever its length.
  if (nb::len(shape) < 2) return;
  const std::int64_t rows = host::to_saturated_int64(shape[0], "rows");
  if (rows <= 1) return;
  const std::int64_t size = host::to_saturated_int64(array.attr("size"), "size");
  // Values per row against the width read. With width 4, shape (3, 4) gives 12 / 3 = 4 and is
  // refused, while a column of shape (4, 1) gives 4 / 4 = 1 and passes as one sample. The test
  // above for more than one row also keeps the divisor from being zero.
  if (size / rows < host::to_saturated_int64(width, "width")) return;
  host::raise(PyExc_ValueError,
              "score takes one sample, and %s of shape %S holds %lld rows as wide as the monitor "
              "reads (%S values): flattened, only the first would be scored. Score several "
              "samples with score_batch",
              name, shape.ptr(), static_cast<long long>(rows), width.ptr());
}

// ---------------------------------------------------------------------------------------------
// Restored values

void check_restored_tau(nb::handle tau) {
  const double value = host::to_double(tau, "tau");
  if (!std::isfinite(value))
    host::raise(PyExc_ValueError, "from_dict: 'tau' is %R; the threshold must be a finite number",
                tau.ptr());
}

void check_restored_statistics(const char* key, nb::handle arrays, nb::handle block_sizes) {
  nb::object float32 = np().attr("float32");
  // Means and scales share every check but one: only scales must also be positive and normal.
  const bool scales = std::string(key) == "z_scales";
  auto ranges = column_ranges(block_sizes);
  // Without a layout the stored heads fail as they always did, naming the first one.
  if (!ranges.empty() && nb::len(arrays) != ranges.size())
    host::raise(PyExc_ValueError, "from_dict: '%s' has %zu blocks, the block layout has %zu", key,
                nb::len(arrays), ranges.size());
  // When there is a layout, the counts were found equal above, so `b` is a valid index into
  // `ranges` as well.
  for (std::size_t b = 0; b < nb::len(arrays); ++b) {
    nb::object values = arrays[nb::int_(b)];
    if (!ranges.empty()) {
      // End minus start of the block's column range, kept as a Python integer so that it compares
      // with the shape entry and prints in the message without conversion.
      nb::object width = ranges[b].second - ranges[b].first;
      nb::tuple shape = values.attr("shape");
      if (nb::len(shape) != 1 || !width.equal(shape[0]))
        host::raise(PyExc_ValueError,
                    "from_dict: '%s' block %zu has shape %S, the block layout needs (%S,)", key, b,
                    shape.ptr(), width.ptr());
    }
    // Scales divide: a zero, negative or subnormal one turns every score into garbage.
    nb::object good = np().attr("isfinite")(values);
    // `tiny` is the smallest normal float32, about 1.18e-38, so this one comparison rules out
    // zero, negative and subnormal scales together.
    if (scales)
      good = np().attr("logical_and")(
          good, np().attr("greater_equal")(values, np().attr("finfo")(float32).attr("tiny")));
    // These are positions in the flattened values, which is why the message reads the offending
    // value through reshape(-1).
    nb::object bad = np().attr("flatnonzero")(np().attr("logical_not")(good));
    if (nb::len(bad) != 0)
      host::raise(PyExc_ValueError, "from_dict: '%s' block %zu entry %S is %S; %s", key, b,
                  nb::object(bad[nb::int_(0)]).ptr(),
                  nb::object(values.attr("reshape")(-1)[bad[nb::int_(0)]]).ptr(),
                  scales ? "scales must be finite, positive float32 normal numbers"
                         : "means must be finite");
  }
}

void check_restored_inv_cov(nb::handle inv_cov, nb::handle block_sizes) {
  const std::int64_t width = layout_width(block_sizes);
  auto shape = matrix_shape(inv_cov);
  // With a layout, both sides must equal its width: blocks (2, 3) need a 5 by 5 matrix. When the
  // width is 0 there is nothing to compare with, and the matrix only has to be square.
  if (!shape || (width > 0 ? (shape->first != width || shape->second != width)
                           : shape->first != shape->second))
    host::raise(
        PyExc_ValueError, "from_dict: 'inv_cov' has shape %S, the block layout needs (%lld, %lld)",
        inv_cov.attr("shape").ptr(), static_cast<long long>(width), static_cast<long long>(width));
  if (!host::truthy(np().attr("isfinite")(inv_cov).attr("all")()))
    host::raise(PyExc_ValueError, "from_dict: 'inv_cov' holds values that are not finite");
}

void check_restored_weight(nb::handle name, nb::handle tensor) {
  // Asked of PyTorch because the entry is a tensor. An entry without elements passes, since `all`
  // of nothing is true.
  if (!host::truthy(torch().attr("isfinite")(tensor).attr("all")()))
    host::raise(PyExc_ValueError,
                "from_dict: 'state_dict' entry %R holds values that are not finite", name.ptr());
}

}  // namespace zeptrel::kelvane
