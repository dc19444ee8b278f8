// The monitor's constructor parameters in one table: name, annotation, default and conversion
// rule. The constructor, from_dict, to_dict and the declared signature all read it.
#include <cmath>
#include <limits>

#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/parameters.hpp"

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
  const char* doc_type;  // the type as the docstring's Parameters section names it
  const char* doc;       // what it does and how to choose it; lines joined by '\n'
};

const Parameter kParameters[] = {
    {"hidden", "Tuple[int, ...]", Rule::tuple, [] { return nb::object(nb::make_tuple(64, 64)); },
     "tuple of int",
     "Widths of the hidden layers of the network's shared trunk, in order (ReLU and\n"
     "dropout after each). Wider or more layers fit more intricate dependences of Z on\n"
     "S but need more samples; (64, 64) suits a few thousand samples."},
    {"context_dim", "int", Rule::integer, [] { return nb::object(nb::int_(32)); }, "int",
     "Width of the context layer between the trunk and the per-block heads. A few\n"
     "tens is plenty; more than the number of columns of Z rarely helps."},
    {"epochs", "int", Rule::integer, [] { return nb::object(nb::int_(120)); }, "int",
     "Largest number of passes over the fitting data; early stopping (`patience`)\n"
     "usually ends training sooner. Raise it when the last epochs still improve."},
    {"batch_size", "int", Rule::integer, [] { return nb::object(nb::int_(64)); }, "int",
     "Samples per optimiser step; `fit` needs at least 1. Smaller batches take more\n"
     "steps per epoch; larger ones are faster on big data sets."},
    {"lr", "float", Rule::real, [] { return nb::object(nb::float_(0.001)); }, "float",
     "Learning rate of the AdamW optimiser. Lower it (by 3 to 10 times) when the\n"
     "training loss jumps about."},
    {"weight_decay", "float", Rule::real, [] { return nb::object(nb::float_(0.0001)); }, "float",
     "AdamW's decoupled weight decay: a light pull of the weights toward zero that\n"
     "keeps a network trained on few samples from overfitting them."},
    {"dropout", "float", Rule::real, [] { return nb::object(nb::float_(0.05)); }, "float",
     "Probability with which the trunk's dropout layers zero a unit during training,\n"
     "in [0, 1); 0 turns dropout off. Raise it (0.1 to 0.3) for small data sets."},
    {"tau_quantile", "float", Rule::real, [] { return nb::object(nb::float_(0.995)); }, "float",
     "Quantile of the training scores that becomes the threshold `tau`, in [0, 1]:\n"
     "about a fraction 1 - tau_quantile of clean samples like the fitting data score\n"
     "above `tau`. Choose it from the false-alarm rate you can afford (0.995: one in\n"
     "two hundred)."},
    {"random_state", "int", Rule::integer, [] { return nb::object(nb::int_(0)); }, "int",
     "Seed of PyTorch's and NumPy's global random generators, set at the start of\n"
     "every `fit`: initial weights, batch order and dropout follow it, so a fit on\n"
     "the same data, machine and thread count repeats."},
    {"patience", "int", Rule::integer, [] { return nb::object(nb::int_(20)); }, "int",
     "Number of consecutive epochs without a lower training loss after which\n"
     "training stops; the network keeps the weights of its best epoch."},
    {"device", "str", Rule::device, [] { return nb::object(nb::str("cpu")); }, "str",
     "Device to compute on, as `torch.device` names it (\"cpu\", \"cuda\", \"cuda:1\").\n"
     "A CUDA device is used only when the name, trimmed and lower-cased, starts with\n"
     "\"cuda\" and CUDA is available; any other name means the CPU, without a\n"
     "warning. Change it later with `set_device`."},
    {"block_sizes", "Tuple[int, ...] | None", Rule::block_layout,
     [] { return nb::object(nb::none()); }, "tuple of int or None",
     "Widths of the consecutive column blocks of Z, in column order, for example the\n"
     "feature counts of a shallow, a middle and a deep layer; each block gets its own\n"
     "prediction head. They must sum to the number of columns of Z at `fit`. None\n"
     "lets `fit` choose blocks of about five columns (`_default_block_sizes`)."},
};

nb::object checked(const Parameter& p, nb::handle value) {
  switch (p.rule) {
    case Rule::integer:
      return host::to_int(value, p.name);
    case Rule::real:
      return host::to_float(value, p.name);
    case Rule::tuple:
      return host::exact_tuple(value, p.name);
    case Rule::device:
      return host::exact_str(value, p.name);
    case Rule::block_layout:
      return value.is_none() ? nb::object(nb::none())
                             : nb::object(host::exact_tuple(value, p.name));
  }
  throw std::logic_error("unknown parameter rule");
}

// The value stored under the parameter's name, or the default when the key is absent.
nb::object restored(const Parameter& p, nb::dict d) {
  const bool present = d.contains(p.name);
  switch (p.rule) {
    case Rule::integer:
      return nb::int_(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::real:
      return nb::float_(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::tuple:
      return host::as_tuple(present ? nb::object(d[p.name]) : p.default_value());
    case Rule::device:
      return nb::str((present ? nb::object(d[p.name]) : p.default_value()).ptr());
    case Rule::block_layout:
      return host::as_tuple(present ? nb::object(d[p.name]) : nb::tuple());
  }
  throw std::logic_error("unknown parameter rule");
}

}  // namespace

std::vector<host::Param> monitor_parameters() {
  std::vector<host::Param> params;
  for (const Parameter& p : kParameters)
    params.push_back({p.name, p.annotation, p.default_value()});
  return params;
}

std::string parameters_doc() {
  std::string text = "Parameters\n----------";
  for (const Parameter& p : kParameters) {
    // Defaults are written as scikit-learn writes them: default=64, default="cpu".
    nb::object value = p.default_value();
    std::string shown = nb::isinstance<nb::str>(value)
                            ? "\"" + std::string(nb::str(value).c_str()) + "\""
                            : std::string(nb::repr(value).c_str());
    text += std::string("\n") + p.name + " : " + p.doc_type + ", default=" + shown;
    text += "\n    ";  // each line of the text indented under its parameter
    for (const char* c = p.doc; *c; ++c) {
      if (*c == '\n')
        text += "\n    ";
      else
        text += *c;
    }
  }
  return text;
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

namespace {

// An integer setting used as a loop bound, as `range` takes it: any integer through __index__ (a
// float is refused with the host's own TypeError); beyond the 64-bit range it saturates.
std::int64_t loop_bound(nb::handle value) {
  nb::object integer = host::checked(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
  if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(result);
}

}  // namespace

std::int64_t training_epochs(nb::handle self) { return loop_bound(self.attr("epochs")); }

std::int64_t training_batch_size(nb::handle self) { return loop_bound(self.attr("batch_size")); }

std::int64_t training_patience(nb::handle self) {
  nb::object patience = self.attr("patience");
  if (PyIndex_Check(patience.ptr())) return host::to_int64(patience, "patience");
  // `stagnant >= patience` for a whole count `stagnant` holds exactly from ceil(patience) on; it
  // never holds for NaN.
  const double value = host::to_double(patience, "patience");
  if (std::isnan(value) || value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return value <= -0x1p63 ? std::numeric_limits<std::int64_t>::min()
                          : static_cast<std::int64_t>(std::ceil(value));
}

nb::list integer_list(nb::handle sizes) {
  nb::list values;
  for (nb::handle size : sizes) values.append(host::checked(PyNumber_Index(size.ptr())));
  return values;
}

void save_parameters(nb::handle monitor, nb::dict& d) {
  for (const Parameter& p : kParameters) {
    switch (p.rule) {
      case Rule::integer:
        d[p.name] = nb::int_(monitor.attr(p.name));
        break;
      case Rule::real:
        d[p.name] = nb::float_(monitor.attr(p.name));
        break;
      case Rule::tuple:
        d[p.name] = integer_list(monitor.attr(p.name));
        break;
      case Rule::device:
        d[p.name] = "cpu";
        break;
      case Rule::block_layout:
        break;  // saved with the fitted layout, after the dimensions
    }
  }
}

}  // namespace zeptrel::kelvane
