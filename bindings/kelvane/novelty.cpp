#include "kelvane/novelty.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zeptrel/core/novelty.hpp"

namespace zeptrel::kelvane {

namespace {

using namespace nb::literals;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void require_finite(const double* values, std::size_t count, const char* name) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      throw nb::value_error(("_novelty_scores: " + std::string(name) +
                             " has a value that is not finite at flat index " + std::to_string(i))
                                .c_str());
}

nb::object novelty_scores(Matrix rows, Vector mean, Matrix axes, Vector variances, double floor) {
  const auto count = static_cast<std::int64_t>(rows.shape(0));
  const auto columns = static_cast<std::int64_t>(rows.shape(1));
  const auto kept = static_cast<std::int64_t>(axes.shape(1));
  if (columns < 1 || static_cast<std::int64_t>(mean.shape(0)) != columns ||
      static_cast<std::int64_t>(axes.shape(0)) != columns || kept < 1 || kept > columns ||
      static_cast<std::int64_t>(variances.shape(0)) != kept)
    throw nb::value_error(("_novelty_scores: rows (" + std::to_string(count) + ", " +
                           std::to_string(columns) + "), mean (" + std::to_string(mean.shape(0)) +
                           "), axes (" + std::to_string(axes.shape(0)) + ", " +
                           std::to_string(kept) + ") and variances (" +
                           std::to_string(variances.shape(0)) + ") do not fit together")
                              .c_str());
  require_finite(rows.data(), rows.size(), "rows");
  require_finite(mean.data(), mean.size(), "mean");
  require_finite(axes.data(), axes.size(), "axes");
  for (std::size_t k = 0; k < variances.size(); ++k)
    if (!(std::isfinite(variances.data()[k]) && variances.data()[k] > 0))
      throw nb::value_error("_novelty_scores: every variance must be a positive finite number");
  if (!(std::isfinite(floor) && floor > 0))
    throw nb::value_error("_novelty_scores: floor must be a positive finite number");
  nb::object numpy = nb::borrow(state.np);
  nb::object scores = numpy.attr("empty")(count, "dtype"_a = "float64");
  double* out =
      nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(scores).data();
  {
    nb::gil_scoped_release unlocked;
    core::novelty_scores(rows.data(), count, columns, mean.data(), axes.data(), kept,
                         variances.data(), floor, out);
  }
  return scores;
}

}  // namespace

void init_novelty(nb::module_& m) {
  using namespace nb::literals;
  m.def("_novelty_scores", &novelty_scores, "rows"_a.noconvert(), "mean"_a.noconvert(),
        "axes"_a.noconvert(), "variances"_a.noconvert(), "floor"_a,
        "Squared distance of each row (float64, C-contiguous) from a Gaussian kept as its "
        "principal axes; each row's score has the same bits alone and in any batch.");
}

}  // namespace zeptrel::kelvane
