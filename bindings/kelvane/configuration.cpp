// BlockwiseAssociationMonitor's configuration, compute device and block layout: the constructor,
// set_device and the device it resolves, the default layout, and the blocks' column ranges,
// statistics and standardisation.
#include <initializer_list>
#include <tuple>

#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/configuration.hpp"
#include "kelvane/parameters.hpp"
#include "zeptrel/core/block_layout.hpp"
#include "zeptrel/core/constants.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

// Z[:, start:end] for one block's column range.
nb::object block_columns(nb::handle Z, const std::pair<nb::int_, nb::int_>& range) {
  return Z[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                          nb::slice(range.first, range.second, nb::none()))];
}

// The blocks of `Z` standardised with the given per-block statistics.
nb::list standardized_blocks(nb::handle block_sizes, nb::handle z_means, nb::handle z_scales,
                             nb::handle Z) {
  nb::object float32 = np().attr("float32");
  nb::list normed;
  std::size_t idx = 0;
  for (const auto& range : column_ranges(block_sizes)) {
    nb::object z_block = block_columns(Z, range);
    nb::object mean = z_means[nb::int_(idx)];
    nb::object scale = z_scales[nb::int_(idx)];
    normed.append(((z_block - mean) / scale).attr("astype")(float32));
    ++idx;
  }
  return normed;
}

// One block's column means and scales, as float32 vectors.
std::pair<nb::object, nb::object> column_statistics(nb::handle block) {
  nb::object float32 = np().attr("float32");
  return {
      block.attr("mean")("axis"_a = 0).attr("astype")(float32),
      (block.attr("std")("axis"_a = 0) + nb::float_(core::kScaleEpsilon)).attr("astype")(float32)};
}

bool all_finite(nb::handle values) {
  return host::truthy(np().attr("isfinite")(values).attr("all")());
}

// The CUDA device is built from the name as the test read it, trimmed and lower-cased: " CUDA:1"
// means cuda:1, where PyTorch refuses the name as given.
nb::object resolve_device(nb::handle device) {
  nb::str text = host::exact_str(device, "device");
  nb::object requested = text.attr("strip")().attr("lower")();
  nb::object torch_device = torch().attr("device");
  if (nb::cast<bool>(requested.attr("startswith")("cuda")) &&
      nb::cast<bool>(torch().attr("cuda").attr("is_available")()))
    return torch_device(requested);
  return torch_device("cpu");
}

}  // namespace

std::vector<std::pair<nb::int_, nb::int_>> column_ranges(nb::handle block_sizes) {
  std::vector<std::pair<nb::int_, nb::int_>> ranges;
  if (block_sizes.is_none()) return ranges;
  nb::int_ start(0);
  for (nb::handle size : block_sizes) {
    PyObject* width = PyNumber_Long(size.ptr());
    if (!width) throw nb::python_error();
    PyObject* end = PyNumber_Add(start.ptr(), width);
    Py_DECREF(width);
    if (!end) throw nb::python_error();
    nb::int_ end_int = nb::steal<nb::int_>(end);
    ranges.emplace_back(start, end_int);
    start = end_int;
  }
  return ranges;
}

nb::object default_block_sizes(const CallArgs& a) {
  const std::int64_t z_dim = host::to_int64(a[0], "z_dim");
  nb::list sizes;
  for (std::int64_t size : core::default_block_sizes(z_dim)) sizes.append(size);
  return host::as_tuple(sizes);
}

nb::object normalize_blocks(const CallArgs& a) {
  nb::handle self = a[0];
  return standardized_blocks(self.attr("block_sizes"), self.attr("z_means"), self.attr("z_scales"),
                             a[1]);
}

// The per-block statistics of the fitting data, in block order: (means, scales). They stay in
// NumPy: its summation order depends on the array's memory layout, and the core does not
// reproduce it. Activations of 1e19 and more overflow the float32 variance, which would leave the
// block with infinite scales and the monitor blind to it; such a block is computed again in float64.
std::pair<nb::list, nb::list> block_statistics(nb::handle block_sizes, nb::handle Z) {
  nb::list means, scales;
  for (const auto& range : column_ranges(block_sizes)) {
    nb::object block = block_columns(Z, range);
    auto [mean, scale] = column_statistics(block);
    if (!all_finite(mean) || !all_finite(scale))
      std::tie(mean, scale) = column_statistics(block.attr("astype")(np().attr("float64")));
    means.append(mean);
    scales.append(scale);
  }
  return {means, scales};
}

nb::object resolve_device_method(const CallArgs& a) { return resolve_device(a[0]); }

// All or nothing: the device is resolved and the network moved before any attribute changes, and
// a network that fails to move is moved back where it was.
nb::object set_device(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object torch_device = resolve_device(a[1]);
  nb::object model = self.attr("_model");
  if (!model.is_none()) {
    try {
      model = model.attr("to")(torch_device);
    } catch (nb::python_error&) {
      try {
        model.attr("to")(self.attr("_torch_device"));
      } catch (nb::python_error&) {  // the move's own error is the one to report
      }
      throw;
    }
  }
  self.attr("device") = a[1];
  self.attr("_torch_device") = torch_device;
  self.attr("_model") = model;
  return nb::borrow(self);
}

nb::object monitor_init(const CallArgs& a) {
  nb::handle self = a[0];
  assign_parameters(self, a);
  for (const char* name : {"tau", "s_dim", "z_dim", "input_dim"}) self.attr(name) = nb::none();
  self.attr("s_engineer") = module_attr("NeuralFeatureEngineer")();
  self.attr("z_means") = nb::list();
  self.attr("z_scales") = nb::list();
  self.attr("_model") = nb::none();
  self.attr("inv_cov") = nb::none();
  self.attr("_torch_device") = resolve_device(self.attr("device"));
  for (const char* report :
       {"fit_engine", "fit_fallback_reason", "score_engine", "score_fallback_reason"})
    self.attr(report) = nb::none();
  self.attr("training_losses") = nb::list();
  return nb::none();
}

}  // namespace zeptrel::kelvane
