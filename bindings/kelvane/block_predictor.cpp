// The block predictor network, _BlockPredictor: a torch.nn.Module with a ReLU trunk, a context
// layer and one mean and one log-variance head per block of Z.
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/block_predictor.hpp"
#include "zeptrel/core/constants.hpp"

namespace zeptrel::kelvane {

using namespace nb::literals;

namespace {

// Arguments arrive by position, self first, in the order the signature in init_block_predictor
// declares. For input_dim 10 and hidden (64, 32), the trunk is Linear(10, 64), ReLU, Linear(64,
// 32), ReLU, and the context layer then takes 32 inputs.
nb::object predictor_init(const CallArgs& a) {
  nb::handle self = a[0];
  nb::int_ input_dim = host::to_int(a[1], "input_dim");
  nb::tuple hidden = host::exact_tuple(a[2], "hidden");
  nb::tuple block_sizes = host::exact_tuple(a[3], "block_sizes");
  nb::int_ context_dim = host::to_int(a[4], "context_dim");
  const double dropout = host::to_double(a[5], "dropout");

  nb::handle nn = state.nn;
  // Must run before any layer is assigned: it creates the tables in which PyTorch registers
  // submodules, and assigning a layer without them raises.
  nn.attr("Module").attr("__init__")(self);
  nb::list layers;
  // Holds the output width of the last layer added. With an empty `hidden` the backbone passes its
  // input through and the context layer takes input_dim directly.
  nb::object prev = input_dim;
  for (nb::handle width : hidden) {
    layers.append(nn.attr("Linear")(prev, width));
    layers.append(nn.attr("ReLU")());
    // Leaving the layer out shifts the later positions in the Sequential, and so the state_dict
    // keys: the second Linear is backbone.2 without dropout and backbone.3 with it.
    if (dropout > 0.0) layers.append(nn.attr("Dropout")(dropout));
    prev = nb::borrow(width);
  }
  self.attr("backbone") = nn.attr("Sequential")(*layers);
  self.attr("context") = nn.attr("Linear")(prev, context_dim);
  // Both lists follow the order of block_sizes, since forward pairs heads by position. Assigning
  // mu_heads first also puts the mean weights ahead of the log-variance weights in state order.
  for (const char* heads : {"mu_heads", "log_var_heads"}) {
    nb::list list;
    for (nb::handle block : block_sizes) list.append(nn.attr("Linear")(context_dim, block));
    self.attr(heads) = nn.attr("ModuleList")(list);
  }
  return nb::none();
}

nb::object predictor_forward(const CallArgs& a) {
  nb::handle self = a[0];
  nb::object h = self.attr("backbone")(a[1]);
  nb::object ctx = torch().attr("relu")(self.attr("context")(h));
  nb::list mus, log_vars;
  nb::object clamp = torch().attr("clamp");
  nb::iterator log_var_heads = nb::iter(self.attr("log_var_heads"));
  for (nb::handle mu_head : self.attr("mu_heads")) {
    // The two head lists are walked in step, and the shorter one ends the loop.
    if (log_var_heads == nb::iterator::sentinel()) break;
    nb::handle log_var_head = *log_var_heads;
    mus.append(mu_head(ctx));
    log_vars.append(clamp(log_var_head(ctx), "min"_a = -core::kLogVarianceBound,
                          "max"_a = core::kLogVarianceBound));
    ++log_var_heads;
  }
  return nb::make_tuple(ctx, mus, log_vars);
}

}  // namespace

std::pair<nb::object, nb::object> means_and_log_vars(nb::handle result) {
  // `_, mus, log_vars = result`, with the host's own errors and messages.
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (!iterator) {
    PyTypeObject* type = Py_TYPE(result.ptr());
    // Only a type with no iteration support at all gets this message; an error raised by an
    // object's own __iter__ passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter &&
        !PySequence_Check(result.ptr()))
      host::raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    throw nb::python_error();
  }
  nb::object values = nb::steal(iterator);
  nb::object unpacked[3];
  for (int i = 0; i < 3; ++i) {
    PyObject* next = PyIter_Next(values.ptr());
    if (!next) {
      // A null item means either exhaustion or a failure, and only the error indicator tells them
      // apart. A two-item result stops at i = 2, giving "expected 3, got 2".
      if (PyErr_Occurred()) throw nb::python_error();
      host::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
    }
    unpacked[i] = nb::steal(next);
  }
  // A fourth item is asked for to prove that the iterator has ended.
  PyObject* extra = PyIter_Next(values.ptr());
  if (extra) {
    Py_DECREF(extra);
    host::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return {unpacked[1], unpacked[2]};
}

void init_block_predictor(nb::module_& m) {
  nb::dict ns;
  ns["__init__"] = host::method(kModule,
                                {"_BlockPredictor.__init__",
                                 {{"input_dim", "int"},
                                  {"hidden", "Tuple[int, ...]"},
                                  {"block_sizes", "Tuple[int, ...]"},
                                  {"context_dim", "int"},
                                  {"dropout", "float"}},
                                 "None"},
                                predictor_init);
  ns["forward"] = host::method(kModule,
                               {"_BlockPredictor.forward",
                                {{"x", "torch.Tensor"}},
                                "tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]"},
                               predictor_forward);
  state.predictor_forward = keep(nb::object(ns["forward"]));
  // The namespace must already hold both methods here, and state.nn must be set, as it supplies
  // the base class.
  m.attr("_BlockPredictor") = host::make_class(kModule, "_BlockPredictor", ns, nullptr,
                                               nb::make_tuple(nb::handle(state.nn).attr("Module")));
  state.predictor_class = keep(m.attr("_BlockPredictor"));
}

}  // namespace zeptrel::kelvane
