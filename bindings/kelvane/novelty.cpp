/*
 * Binds the core novelty scorer to Python as two calls used in order: one packs a matrix of
 * principal axes, the other scores rows against those packed axes, a mean and one variance per
 * axis. Nothing is kept between the calls, so the caller holds the packed array and passes it
 * back. Shapes and values are checked while the GIL is held; the core then writes into a freshly
 * allocated NumPy vector with the GIL released.
 */
#include "kelvane/novelty.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "zeptrel/core/novelty.hpp"

namespace zeptrel::kelvane {

namespace {

using namespace nb::literals;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using FloatMatrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Stops at the first NaN or infinity and raises ValueError with its flat index in C order: in a
// matrix of 3 columns, row 2, column 1 is reported as 2 * 3 + 1 = 7.
template <typename Real>
void require_finite(const Real* values, std::size_t count, const char* function, const char* name) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      throw nb::value_error((std::string(function) + ": " + name +
                             " has a value that is not finite at flat index " + std::to_string(i))
                                .c_str());
}

// The axes are checked here, once; the packed copy belongs to the view that packed them.
nb::object novelty_pack(FloatMatrix axes) {
  const auto columns = static_cast<std::int64_t>(axes.shape(0));
  const auto kept = static_cast<std::int64_t>(axes.shape(1));
  if (columns < 1 || kept < 1 || kept > columns)
    throw nb::value_error(("_novelty_pack: axes (" + std::to_string(columns) + ", " +
                           std::to_string(kept) +
                           ") must have at least one axis and no more "
                           "axes than columns")
                              .c_str());
  require_finite(axes.data(), axes.size(), "_novelty_pack", "axes");
  float* out = nullptr;
  // The output is allocated before the GIL is released, because creating a Python object needs it;
  // `packed` keeps the memory behind `out` alive.
  nb::object packed = host::new_float32_vector(core::novelty_packed_floats(columns, kept), &out);
  {
    nb::gil_scoped_release unlocked;
    core::pack_novelty_axes(axes.data(), columns, kept, out);
  }
  return packed;
}

// `kept` comes from the length of `variances`, and the packed length must match what that many
// axes over these columns need. Zero rows pass the shape check and give an empty result.
nb::object novelty_scores(Matrix rows, Vector mean, FloatVector packed, Vector variances,
                          double floor, nb::handle threads_arg) {
  const std::int64_t threads = host::thread_count(threads_arg, "threads");
  const auto count = static_cast<std::int64_t>(rows.shape(0));
  const auto columns = static_cast<std::int64_t>(rows.shape(1));
  const auto kept = static_cast<std::int64_t>(variances.shape(0));
  if (columns < 1 || static_cast<std::int64_t>(mean.shape(0)) != columns || kept < 1 ||
      kept > columns ||
      static_cast<std::int64_t>(packed.shape(0)) != core::novelty_packed_floats(columns, kept))
    throw nb::value_error(("_novelty_scores: rows (" + std::to_string(count) + ", " +
                           std::to_string(columns) + "), mean (" + std::to_string(mean.shape(0)) +
                           "), variances (" + std::to_string(kept) + ") and packed axes (" +
                           std::to_string(packed.shape(0)) + ") do not fit together")
                              .c_str());
  require_finite(rows.data(), rows.size(), "_novelty_scores", "rows");
  require_finite(mean.data(), mean.size(), "_novelty_scores", "mean");
  // Zero, negative, NaN and infinite variances are all refused here, before any scoring.
  for (std::size_t k = 0; k < variances.size(); ++k)
    if (!(std::isfinite(variances.data()[k]) && variances.data()[k] > 0))
      throw nb::value_error("_novelty_scores: every variance must be a positive finite number");
  if (!(std::isfinite(floor) && floor > 0))
    throw nb::value_error("_novelty_scores: floor must be a positive finite number");
  double* out = nullptr;
  nb::object scores = host::new_float64_vector(count, &out);
  {
    // Only raw pointers and plain numbers are used in this scope; the array arguments hold their
    // buffers until the call returns.
    nb::gil_scoped_release unlocked;
    core::novelty_scores(rows.data(), count, columns, mean.data(), packed.data(), kept,
                         variances.data(), floor, out, threads);
  }
  return scores;
}

}  // namespace

void init_novelty(nb::module_& m) {
  // `noconvert` makes an array of another dtype or layout a TypeError instead of a silent
  // converted copy.
  m.def("_novelty_pack", &novelty_pack, "axes"_a.noconvert(),
        "The principal axes (float32, C-contiguous, columns x kept, all finite) packed for "
        "_novelty_scores.");
  m.def("_novelty_scores", &novelty_scores, "rows"_a.noconvert(), "mean"_a.noconvert(),
        "packed"_a.noconvert(), "variances"_a.noconvert(), "floor"_a, "threads"_a = 1,
        "Squared distance of each row (float64, C-contiguous) from a Gaussian kept as its "
        "principal axes (packed by _novelty_pack); each row's score has the same bits alone, in "
        "any batch and on any number of threads.");
}

}  // namespace zeptrel::kelvane
