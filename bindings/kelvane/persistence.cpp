// The monitor dictionary ("blockwise_association_monitor_v1"): to_dict writes a fitted monitor
// as plain host values, from_dict rebuilds a ready monitor from it.
#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/parameters.hpp"
#include "kelvane/persistence.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

constexpr const char* kDictType = "blockwise_association_monitor_v1";

// The value stored under `key`, or `fallback` when the key is absent.
nb::object stored(nb::dict d, const char* key, nb::object fallback) {
  return d.contains(key) ? nb::borrow(d[key]) : fallback;
}

nb::object required(nb::dict d, const char* key) {
  if (!d.contains(key)) throw nb::key_error(key);
  return d[key];
}

}  // namespace

nb::object to_dict(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object model = self.attr("_model");
  if (model.is_none() || self.attr("tau").is_none() || self.attr("inv_cov").is_none())
    host::raise(PyExc_RuntimeError, "Detector not fit");
  nb::handle asarray = np().attr("asarray");
  auto nested = [&](nb::handle arrays) {
    nb::list lists;
    for (nb::handle array : arrays) lists.append(asarray(array).attr("tolist")());
    return lists;
  };
  nb::object block_sizes = self.attr("block_sizes");
  nb::dict d;
  d["type"] = kDictType;
  save_parameters(self, d);
  d["tau"] = nb::float_(self.attr("tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"}) d[key] = nb::int_(self.attr(key));
  d["block_sizes"] = block_sizes.is_none() ? nb::list() : integer_list(block_sizes);
  d["s_engineer"] = self.attr("s_engineer").attr("to_dict")();
  d["z_means"] = nested(self.attr("z_means"));
  d["z_scales"] = nested(self.attr("z_scales"));
  d["inv_cov"] = asarray(self.attr("inv_cov")).attr("tolist")();
  nb::dict weights;
  for (auto [name, tensor] : nb::cast<nb::dict>(model.attr("state_dict")()))
    weights[name] = tensor.attr("detach")().attr("cpu")().attr("tolist")();
  d["state_dict"] = weights;
  return d;
}

nb::object from_dict(const CallArgs& a) {
  nb::dict d = host::exact_dict(a[0], "d");
  nb::object monitor = module_attr("BlockwiseAssociationMonitor")(**restored_parameters(d));
  monitor.attr("tau") = nb::float_(required(d, "tau"));
  check_restored_tau(monitor.attr("tau"));
  for (const char* key : {"s_dim", "z_dim", "input_dim"})
    monitor.attr(key) = nb::int_(required(d, key));
  monitor.attr("s_engineer") =
      module_attr("NeuralFeatureEngineer").attr("from_dict")(required(d, "s_engineer"));
  for (const char* key : {"z_means", "z_scales"}) {
    nb::list arrays;
    for (nb::handle entry : required(d, key)) arrays.append(host::asarray_float32(entry));
    check_restored_statistics(key, arrays, monitor.attr("block_sizes"));
    monitor.attr(key) = arrays;
  }
  nb::object inv_cov = stored(d, "inv_cov", nb::none());
  monitor.attr("inv_cov") =
      inv_cov.is_none() ? inv_cov : np().attr("asarray")(inv_cov, "dtype"_a = np().attr("float64"));
  if (!inv_cov.is_none())
    check_restored_inv_cov(monitor.attr("inv_cov"), monitor.attr("block_sizes"));
  nb::object block_sizes = monitor.attr("block_sizes");
  nb::object model =
      module_attr("_BlockPredictor")(
          "input_dim"_a = monitor.attr("input_dim"), "hidden"_a = monitor.attr("hidden"),
          "block_sizes"_a = host::truthy(block_sizes) ? block_sizes : nb::object(nb::tuple()),
          "context_dim"_a = monitor.attr("context_dim"), "dropout"_a = monitor.attr("dropout"))
          .attr("to")(monitor.attr("_torch_device"));
  nb::object own_state = model.attr("state_dict")();
  nb::dict tensors;
  nb::object make_tensor = torch().attr("tensor");
  for (nb::handle item : required(d, "state_dict").attr("items")()) {
    nb::object name = item[0];
    tensors[name] = make_tensor(item[1], "dtype"_a = own_state[name].attr("dtype"));
    check_restored_weight(name, tensors[name]);
  }
  model.attr("load_state_dict")(tensors);
  model.attr("eval")();
  monitor.attr("_model") = model;
  return monitor;
}

}  // namespace zeptrel::kelvane
