// The monitor's constructor parameters in one table: name, annotation, default and conversion
// rule. The constructor, from_dict, to_dict and the declared signature all read it.
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/kelvane.hpp"

namespace zeptrel::kelvane {

namespace {

// How a parameter is checked at the constructor, restored from a monitor dictionary and saved.
enum class Rule {
  integer,       // any number, by integer conversion; restored and saved with int()
  real,          // any number, by float conversion; restored and saved with float()
  tuple,         // exactly a tuple; restored with tuple(), saved as a list
  device,        // exactly a string; restored with str(), saved as "cpu" whatever the device
  block_layout,  // a tuple or None; restored with tuple() (no blocks when absent), saved apart
};

struct Parameter {
  const char* name;
  const char* annotation;
  Rule rule;
  nb::object (*default_value)();
};

const Parameter kParameters[] = {
    {"hidden", "Tuple[int, ...]", Rule::tuple, [] { return nb::object(nb::make_tuple(64, 64)); }},
    {"context_dim", "int", Rule::integer, [] { return nb::object(nb::int_(32)); }},
    {"epochs", "int", Rule::integer, [] { return nb::object(nb::int_(120)); }},
    {"batch_size", "int", Rule::integer, [] { return nb::object(nb::int_(64)); }},
    {"lr", "float", Rule::real, [] { return nb::object(nb::float_(0.001)); }},
    {"weight_decay", "float", Rule::real, [] { return nb::object(nb::float_(0.0001)); }},
    {"dropout", "float", Rule::real, [] { return nb::object(nb::float_(0.05)); }},
    {"tau_quantile", "float", Rule::real, [] { return nb::object(nb::float_(0.995)); }},
    {"random_state", "int", Rule::integer, [] { return nb::object(nb::int_(0)); }},
    {"patience", "int", Rule::integer, [] { return nb::object(nb::int_(20)); }},
    {"device", "str", Rule::device, [] { return nb::object(nb::str("cpu")); }},
    {"block_sizes", "Tuple[int, ...] | None", Rule::block_layout, [] { return nb::object(nb::none()); }},
};

nb::object checked(const Parameter& p, nb::handle value) {
  switch (p.rule) {
    case Rule::integer: return host::to_int(value, p.name);
    case Rule::real: return host::to_float(value, p.name);
    case Rule::tuple: return host::exact_tuple(value, p.name);
    case Rule::device: return host::exact_str(value, p.name);
    case Rule::block_layout:
      return value.is_none() ? nb::object(nb::none()) : nb::object(host::exact_tuple(value, p.name));
  }
  throw std::logic_error("unknown parameter rule");
}

// The value stored under the parameter's name, or the default when the key is absent.
nb::object restored(const Parameter& p, nb::dict d) {
  const bool present = d.contains(p.name);
  switch (p.rule) {
    case Rule::integer: return nb::int_(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::real: return nb::float_(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::tuple: return host::as_tuple(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::device: return nb::str((present ? nb::object(d[p.name]) : p.default_value()).ptr());
    case Rule::block_layout: return host::as_tuple(present ? nb::object(d[p.name]) : nb::tuple());
  }
  throw std::logic_error("unknown parameter rule");
}

}  // namespace

std::vector<host::Param> monitor_parameters() {
  std::vector<host::Param> params;
  for (const Parameter& p : kParameters) params.push_back({p.name, p.annotation, p.default_value()});
  return params;
}

void assign_parameters(nb::handle self, const CallArgs& a) {
  // Every argument is checked and converted before the first attribute is set.
  std::vector<nb::object> values;
  std::size_t slot = 1;  // after self
  for (const Parameter& p : kParameters) values.push_back(checked(p, a[slot++]));
  for (std::size_t i = 0; i < values.size(); ++i) self.attr(kParameters[i].name) = values[i];
}

nb::dict restored_parameters(nb::dict d) {
  nb::dict kwargs;
  for (const Parameter& p : kParameters) kwargs[p.name] = restored(p, d);
  return kwargs;
}

std::int64_t training_epochs(nb::handle self) {
  return host::to_saturated_int64(self.attr("epochs"), "epochs");
}

std::int64_t training_patience(nb::handle self) {
  return host::to_int64(self.attr("patience"), "patience");
}

nb::list integer_list(nb::handle sizes) {
  nb::list values;
  for (nb::handle size : sizes) values.append(nb::steal(host::checked(PyNumber_Index(size.ptr()))));
  return values;
}

void save_parameters(nb::handle monitor, nb::dict& d) {
  for (const Parameter& p : kParameters) {
    switch (p.rule) {
      case Rule::integer: d[p.name] = nb::int_(monitor.attr(p.name)); break;
      case Rule::real: d[p.name] = nb::float_(monitor.attr(p.name)); break;
      case Rule::tuple: d[p.name] = integer_list(monitor.attr(p.name)); break;
      case Rule::device: d[p.name] = "cpu"; break;
      case Rule::block_layout: break;  // saved with the fitted layout, after the dimensions
    }
  }
}

}  // namespace zeptrel::kelvane
