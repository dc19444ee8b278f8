// zeptrel.core.instrumentor: activation capture through PyTorch forward hooks.
#include <nanobind/nanobind.h>

#include <set>
#include <utility>
#include <vector>

#include "host/host_args.hpp"
#include "host/native_function.hpp"
#include "host/py_objects.hpp"

namespace nb = nanobind;
using zeptrel::host::CallArgs;
using zeptrel::host::checked;
using zeptrel::host::Param;

namespace {

constexpr const char* kModule = "zeptrel.core.instrumentor";

// Interned attribute and method names, made once when the module loads; the hooks run after
// every forward call of their layer, so they must not build strings.
struct Names {
  // From here to `selected` these are attributes of the instrumentor instance; all of its state
  // lives there, none in C++.
  PyObject* model;
  PyObject* leaf_by_name;
  PyObject* probe_handles;
  PyObject* keep_handles;
  PyObject* records;
  PyObject* latest_acts;
  PyObject* selected;
  // The next four are methods of the class itself. They are looked up by name on `self`, so a
  // subclass that overrides one is respected.
  PyObject* probe_hook;
  PyObject* keep_hook;
  PyObject* clear_probe;
  PyObject* clear_keep;
  // The remaining names belong to other objects: lists, dicts, modules, tensors and hook handles.
  PyObject* append;
  PyObject* children;
  PyObject* detach;
  PyObject* get;
  PyObject* items;
  PyObject* named_modules;
  PyObject* register_forward_hook;
  PyObject* remove;
  PyObject* shape;
};

// What the module binds when it loads; it lives as long as the process.
struct ModuleState {
  Names names;
  // An owned reference that is never released; null until the module has loaded, and is_tensor
  // depends on it.
  PyObject* tensor_type = nullptr;  // torch.Tensor
  // The two hook specs are defined once, at load. Every hook function made from one shares it and
  // differs only in its captures.
  const zeptrel::host::FunctionSpec* probe_spec = nullptr;
  const zeptrel::host::FunctionSpec* keep_spec = nullptr;
};
ModuleState state;
// A read-only view of the same struct, so it sees the pointers that intern_names writes through
// `state` later on.
const Names& names = state.names;

// A null result becomes a thrown nb::python_error here, so callers can use the returned object
// directly.
nb::object call_method(nb::handle self, PyObject* name) {
  return checked(PyObject_CallMethodNoArgs(self.ptr(), name));
}

// Subclasses of torch.Tensor, such as Parameter, count as tensors. The instance check can itself
// run Python code and fail, hence the third outcome below zero.
bool is_tensor(PyObject* value) {
  const int result = PyObject_IsInstance(value, state.tensor_type);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

// `first, second = item`, with the host's messages when `item` does not hold two values.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
  // Accepts any iterable, not only tuples, and reads it to the end before the size is checked.
  nb::object pair = checked(PySequence_Tuple(item.ptr()));
  const Py_ssize_t size = PyTuple_GET_SIZE(pair.ptr());
  if (size < 2)
    zeptrel::host::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                         size);
  if (size > 2) zeptrel::host::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  // The items are borrowed from `pair`, so each gets its own reference here and outlives the
  // tuple.
  return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

bool is_leaf(nb::handle module) {
  // children() returns an iterator without a length, so it is read into a list to be counted. Only
  // direct children matter: one is enough to make the module no leaf.
  nb::object children = checked(PySequence_List(call_method(module, names.children).ptr()));
  return PyList_GET_SIZE(children.ptr()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Hooks: the captures are (instrumentor, name); the container is looked up on every call, so a
// hook still attached writes into whatever container the instrumentor holds now.

nb::object probe_fire(const CallArgs& a) {
  // Index 2 is `out` in the hook parameters (module, inp, out). A layer that returns something
  // else than a tensor, such as the tuple of an LSTM, leaves no record.
  PyObject* out = a[2].ptr();
  if (!is_tensor(out)) return nb::none();
  nb::object records = checked(PyObject_GetAttr(a.capture(0).ptr(), names.records));
  nb::object shape = checked(PyObject_GetAttr(out, names.shape));
  // The record holds the shape and not the tensor, so the probe pass does not keep the activations
  // of every layer in memory at once.
  nb::object record = checked(PyTuple_Pack(2, a.capture(1).ptr(), shape.ptr()));
  checked(PyObject_CallMethodOneArg(records.ptr(), names.append, record.ptr()));
  // PyTorch replaces a layer's output with whatever its forward hook returns unless that is None,
  // so both hooks must return None on every path.
  return nb::none();
}

nb::object keep_fire(const CallArgs& a) {
  PyObject* out = a[2].ptr();
  if (!is_tensor(out)) return nb::none();
  // Detaching drops the link to the autograd graph, which would otherwise stay alive as long as
  // the stored tensor. No data is copied, so a later in-place change to the output shows in the
  // stored tensor too.
  nb::object detached = checked(PyObject_CallMethodNoArgs(out, names.detach));
  nb::object acts = checked(PyObject_GetAttr(a.capture(0).ptr(), names.latest_acts));
  PyObject* name = a.capture(1).ptr();
  // PyDict_SetItem would bypass a __setitem__ defined by a dict subclass, so the direct call is
  // kept for plain dicts. Storing under a name already present replaces the tensor and keeps the
  // entry's place in the order.
  const int stored = PyDict_CheckExact(acts.ptr())
                         ? PyDict_SetItem(acts.ptr(), name, detached.ptr())
                         : PyObject_SetItem(acts.ptr(), name, detached.ptr());
  if (stored < 0) throw nb::python_error();
  return nb::none();
}

// The captures hold a strong reference to the instrumentor, so a hook that stays registered on a
// layer keeps the instrumentor alive. `a` is the argument list of the factory method: a[0] is
// `self`, a[1] the layer name.
nb::object make_hook(const CallArgs& a, const zeptrel::host::FunctionSpec* hook_spec) {
  nb::str name = zeptrel::host::exact_str(a[1], "name");
  return zeptrel::host::make_function(hook_spec, nb::make_tuple(a[0], name));
}

nb::object probe_hook(const CallArgs& a) { return make_hook(a, state.probe_spec); }
nb::object keep_hook(const CallArgs& a) { return make_hook(a, state.keep_spec); }

// Registers self.<factory>(name) on `module` and keeps the handle in self.<handles>.
void attach_hook(nb::handle self, PyObject* factory, PyObject* handles, nb::handle module,
                 nb::handle name) {
  // The hook is made through the instance's own factory method, so an overriding _probe_hook or
  // _keep_hook supplies it.
  nb::object hook = self.attr(factory)(name);
  nb::object handle = module.attr(names.register_forward_hook)(hook);
  // remove_handles walks this list and nothing else, so a handle that is not stored here could not
  // be removed later.
  self.attr(handles).attr(names.append)(handle);
}

// Removes every handle in self.<handles>, then gives the instrumentor a new empty list. Only
// ordinary failures of remove() are passed over: an interrupt leaves the list as it was.
void remove_handles(nb::handle self, PyObject* handles) {
  for (nb::handle handle : self.attr(handles)) {
    // Called through the C API rather than nanobind so that the error can be examined while still
    // pending, before any C++ exception is made of it.
    PyObject* result = PyObject_CallMethodNoArgs(handle.ptr(), names.remove);
    if (result) {
      Py_DECREF(result);
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
    } else {
      // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
      // end up here and stop the loop.
      throw nb::python_error();
    }
  }
  // Reached only when the whole list was walked. After an interrupt the old list remains, and a
  // later clear starts again from its first handle; PyTorch ignores the removal of a hook that is
  // already gone.
  self.attr(handles) = nb::list();
}

// ---------------------------------------------------------------------------------------------
// Module function and methods

nb::object is_leaf_module(const CallArgs& a) { return nb::bool_(is_leaf(a[0])); }

nb::object instrumentor_init(const CallArgs& a) {
  nb::handle self = a[0], model = a[1];
  // The model is stored by reference and no hook is registered during construction.
  self.attr(names.model) = model;
  nb::dict leaf_by_name;
  // The attribute and the local refer to the same dict, so the loop below fills what the instance
  // already holds.
  self.attr(names.leaf_by_name) = leaf_by_name;
  self.attr(names.probe_handles) = nb::list();
  self.attr(names.keep_handles) = nb::list();
  self.attr(names.records) = nb::list();
  self.attr(names.latest_acts) = nb::dict();
  self.attr(names.selected) = nb::list();
  // named_modules() yields the model itself as well as its descendants, so a model without
  // children is listed as its own leaf. A layer shared between several places is yielded once,
  // under the first of its names.
  for (nb::handle item : call_method(model, names.named_modules)) {
    auto [name, module] = unpack_pair(item);
    // The dict keeps the order in which modules were registered, which need not be the order they
    // run in; auto_select_layers therefore takes its order from the records instead.
    if (is_leaf(module)) leaf_by_name[name] = module;
  }
  return nb::none();
}

// Leaves _records alone: auto_select_layers calls this first and reads the records afterwards.
nb::object clear_probe(const CallArgs& a) {
  remove_handles(a[0], names.probe_handles);
  return nb::none();
}

nb::object clear_keep(const CallArgs& a) {
  remove_handles(a[0], names.keep_handles);
  // A new dict is assigned rather than the old one emptied, so code that still holds the old dict
  // keeps its contents.
  a[0].attr(names.latest_acts) = nb::dict();
  return nb::none();
}

nb::object enable_selected_hooks(const CallArgs& a) {
  nb::handle self = a[0];
  // Clearing first is what makes repeated calls replace the hooks; without it, each call would add
  // another set.
  call_method(self, names.clear_keep);
  for (nb::handle name : self.attr(names.selected)) {
    // get() returns None for a name that is not a leaf, and that name is skipped without an error.
    // A name listed twice gets two hooks that write the same entry.
    nb::object module = self.attr(names.leaf_by_name).attr(names.get)(name);
    if (!module.is_none()) attach_hook(self, names.keep_hook, names.keep_handles, module, name);
  }
  return nb::none();
}

nb::object get_activations(const CallArgs& a) {
  // This is dict(self._latest_acts): a shallow copy. Later forward passes replace entries in the
  // instrumentor's dict, not in the one handed out, though the tensors themselves are shared.
  return checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                     a[0].attr(names.latest_acts).ptr()));
}

nb::object close(const CallArgs& a) {
  // Both clears go through the instance's methods. Calling close() again finds empty lists and
  // merely assigns new empty containers.
  call_method(a[0], names.clear_probe);
  call_method(a[0], names.clear_keep);
  return nb::none();
}

// The shallow, middle and deep positions among `n` candidates: 0.1, 0.5 and 0.9 of (n - 1) in
// double precision, truncated toward zero; equal positions collapse; ascending.
std::set<std::size_t> depth_positions(std::size_t n) {
  // `n` must be at least 1, since n - 1 is unsigned and would wrap around at 0. With n = 12 the
  // products are 1.1, 5.5 and 9.9, giving positions 1, 5 and 9; with n = 2 they are 0.1, 0.5 and
  // 0.9, which all truncate to 0 and leave one position.
  std::set<std::size_t> positions;
  for (double fraction : {0.1, 0.5, 0.9})
    positions.insert(static_cast<std::size_t>(fraction * static_cast<double>(n - 1)));
  return positions;
}

// A dict (subclasses too) holds the keyword arguments of the call; anything else is the one
// positional argument, tuples and other mappings included.
void run_model(nb::handle model, nb::handle batch) {
  if (PyDict_Check(batch.ptr())) {
    nb::dict kwargs;
    // The keyword arguments go into a fresh plain dict, so the caller's batch is not the object
    // passed on; the values are the same objects.
    if (PyDict_Merge(kwargs.ptr(), batch.ptr(), 1) < 0) throw nb::python_error();
    // The model's output is dropped at once; what the probe pass is run for is the records its
    // hooks append.
    checked(PyObject_Call(model.ptr(), nb::tuple().ptr(), kwargs.ptr()));
  } else {
    model(batch);
  }
}

nb::object auto_select_layers(const CallArgs& a) {
  nb::handle self = a[0];
  // Records of an earlier selection must go first, or they would be counted among the candidates
  // of this one.
  self.attr(names.records) = nb::list();
  // Keep hooks from an earlier enable_selected_hooks are not removed here, so the probe pass can
  // fill this new dict through them.
  self.attr(names.latest_acts) = nb::dict();
  call_method(self, names.clear_probe);
  // Attaching is inside the try as well: if it fails halfway through the leaves, the hooks already
  // attached are removed too.
  try {
    for (nb::handle item : call_method(self.attr(names.leaf_by_name), names.items)) {
      auto [name, module] = unpack_pair(item);
      attach_hook(self, names.probe_hook, names.probe_handles, module, name);
    }
    run_model(self.attr(names.model), a[1]);
  } catch (nb::python_error& failure) {
    // The selection has ended: probe hooks left attached would record every later forward pass
    // of the model, a record each, for as long as the instrumentor lives.
    try {
      // The caught nb::python_error holds the model's error, so none is pending in the interpreter
      // while this method runs.
      call_method(self, names.clear_probe);
    } catch (nb::python_error& cleanup) {
      // If the cleanup fails too, its error is the one raised, with the first failure as its
      // __context__, as Python does for an error raised inside an except block.
      // PyException_SetContext takes over a reference, hence the inc_ref.
      PyException_SetContext(cleanup.value().ptr(), failure.value().inc_ref().ptr());
      throw;
    }
    // The cleanup succeeded, so the original failure goes on to the caller unchanged.
    throw;
  }
  // On success the probe hooks go as well, before the records are read, so nothing is appended to
  // that list while it is walked.
  call_method(self, names.clear_probe);

  // A layer that runs several times in the pass has one record per call, so its name can appear
  // here more than once.
  std::vector<nb::object> candidates;  // names, in the order the probe hooks fired
  for (nb::handle record : self.attr(names.records)) {
    auto [name, shape] = unpack_pair(record);
    // The length of a shape is its number of dimensions: (5, 16) qualifies, (5,) and a scalar's
    // empty shape do not.
    if (nb::len(shape) >= 2) candidates.push_back(name);
  }
  nb::list selected;
  // Guards the n - 1 in depth_positions; without candidates the result is an empty list.
  if (!candidates.empty())
    for (std::size_t i : depth_positions(candidates.size())) {
      // The positions are distinct but their names may not be: if positions 1 and 9 of twelve
      // belong to the same reused layer, it is listed once and two names remain.
      const int present = PySequence_Contains(selected.ptr(), candidates[i].ptr());
      if (present < 0) throw nb::python_error();
      if (!present) selected.append(candidates[i]);
    }
  // Assigned only now, so a failure anywhere above leaves the previous selection in place. The
  // returned list is this same object, and a caller who edits it changes what
  // enable_selected_hooks will hook.
  self.attr(names.selected) = selected;
  return std::move(selected);
}

// ---------------------------------------------------------------------------------------------
// Module definition

void intern_names() {
  // Must run before any instance is made, since the methods and hooks read these pointers without
  // a null check. key() keeps the strings for the life of the process, so plain pointers are
  // enough here.
  Names& n = state.names;
  n.model = zeptrel::host::key("model");
  n.leaf_by_name = zeptrel::host::key("_leaf_by_name");
  n.probe_handles = zeptrel::host::key("_probe_handles");
  n.keep_handles = zeptrel::host::key("_keep_handles");
  n.records = zeptrel::host::key("_records");
  n.latest_acts = zeptrel::host::key("_latest_acts");
  n.selected = zeptrel::host::key("selected");
  n.probe_hook = zeptrel::host::key("_probe_hook");
  n.keep_hook = zeptrel::host::key("_keep_hook");
  n.clear_probe = zeptrel::host::key("_clear_probe");
  n.clear_keep = zeptrel::host::key("_clear_keep");
  n.append = zeptrel::host::key("append");
  n.children = zeptrel::host::key("children");
  n.detach = zeptrel::host::key("detach");
  n.get = zeptrel::host::key("get");
  n.items = zeptrel::host::key("items");
  n.named_modules = zeptrel::host::key("named_modules");
  n.register_forward_hook = zeptrel::host::key("register_forward_hook");
  n.remove = zeptrel::host::key("remove");
  n.shape = zeptrel::host::key("shape");
}

// The selection in the example follows from depth_positions: three leaf outputs give 0.2, 1.0 and
// 1.8, so positions 0, 1 and 1, which collapse to the layers '0' and '1'.
const char* kInstrumentorDoc =
    "Captures intermediate activations of a PyTorch model through forward hooks, without\n"
    "changing the model's code or outputs.\n\n"
    "The model's leaf layers are found once, at construction. `auto_select_layers` chooses a\n"
    "shallow, a middle and a deep layer from one probe pass (or the caller fills `selected`);\n"
    "`enable_selected_hooks` attaches keep hooks to them; after every forward pass\n"
    "`get_activations` hands out each kept layer's latest output as a detached view that shares\n"
    "the output's storage; `close` removes every hook.\n\n"
    "Parameters\n"
    "----------\n"
    "model : torch.nn.Module\n"
    "    The network to watch. Its leaf layers (modules without children) are listed once,\n"
    "    under the dotted names of `named_modules()`; its mode, device and parameters are\n"
    "    left alone.\n\n"
    "Attributes\n"
    "----------\n"
    "model : torch.nn.Module\n"
    "    The watched network.\n"
    "selected : list of str\n"
    "    Names of the layers that `enable_selected_hooks` hooks; filled by\n"
    "    `auto_select_layers`, or by the caller.\n\n"
    "See Also\n"
    "--------\n"
    "zeptrel.core.kelvane.BlockwiseAssociationMonitor : Scores the captured activations\n"
    "    against the input's context.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import torch\n"
    ">>> from zeptrel.core.instrumentor import AutoInstrumentor\n"
    ">>> model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(),\n"
    "...                             torch.nn.Linear(16, 4))\n"
    ">>> watch = AutoInstrumentor(model)\n"
    ">>> watch.auto_select_layers(torch.zeros(2, 8))\n"
    "['0', '1']\n"
    ">>> watch.enable_selected_hooks()\n"
    ">>> _ = model(torch.randn(5, 8))\n"
    ">>> {name: tuple(t.shape) for name, t in watch.get_activations().items()}\n"
    "{'0': (5, 16), '1': (5, 16)}\n"
    ">>> watch.close()";

}  // namespace

NB_MODULE(instrumentor, m) {
  namespace host = zeptrel::host;
  m.doc() =
      "Activation capture: find a PyTorch model's leaf layers, choose shallow, middle and deep\n"
      "ones from a probe pass, and keep their latest outputs.\n\n"
      "AutoInstrumentor watches a model through PyTorch forward hooks, so neither the model's\n"
      "code nor its outputs change. The captured tensors are what the caller turns into the\n"
      "activation matrix Z of zeptrel.core.kelvane's monitor.";
  // A failed import of PyTorch leaves here as the host's own error, and this module's import fails
  // with it.
  nb::module_ torch = nb::module_::import_("torch");
  nb::module_ nn = nb::module_::import_("torch.nn");
  // The annotation strings below, such as nn.Module and List[str], are written in terms of these
  // module attributes.
  m.attr("torch") = torch;
  m.attr("nn") = nn;
  nb::module_ typing = nb::module_::import_("typing");
  for (const char* name : {"Any", "Dict", "List", "Tuple"}) m.attr(name) = typing.attr(name);
  // The class is kept as a raw pointer with a reference of its own, so it stays valid even if
  // someone rebinds torch.Tensor.
  state.tensor_type = zeptrel::host::keep(torch.attr("Tensor"));
  intern_names();

  auto method = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::method(kModule, std::move(declaration), impl);
  };
  // These are the three arguments PyTorch passes to a forward hook, by position. probe_fire and
  // keep_fire read `out` as index 2, so the order here and the index there must change together.
  const std::vector<Param> hook_params = {{"module"}, {"inp"}, {"out"}};
  // Defined as a plain function, not a method: no `self` is put in front, and the hook reaches its
  // instrumentor through the captures. The spec must exist before the first _probe_hook call,
  // because make_hook passes it on as it is.
  state.probe_spec = host::define_function(
      kModule,
      {"AutoInstrumentor._probe_hook.<locals>._hook", hook_params, nullptr,
       "Forward hook: appends (name, out.shape) to the instrumentor's _records when out is a tensor."},
      probe_fire);
  state.keep_spec = host::define_function(
      kModule,
      {"AutoInstrumentor._keep_hook.<locals>._hook", hook_params, nullptr,
       "Forward hook: stores out.detach() in the instrumentor's _latest_acts when out is a tensor."},
      keep_fire);

  // A plain function too, so the module to examine is a[0]; in the methods below a[0] is `self`
  // and the declared parameters start at a[1].
  m.attr("_is_leaf_module") =
      host::function(kModule,
                     {"_is_leaf_module",
                      {{"m", "nn.Module"}},
                      "bool",
                      "True when `m` has no child modules, whatever parameters it holds itself."},
                     is_leaf_module);

  // Collects the attributes of the class; make_class receives it at the end, once every method is
  // in it.
  nb::dict ns;
  ns["__init__"] = method({"AutoInstrumentor.__init__",
                           {{"model", "nn.Module"}},
                           nullptr,
                           "List the model's leaf layers; nothing is hooked yet.\n\n"
                           "Parameters\n"
                           "----------\n"
                           "model : torch.nn.Module\n"
                           "    The network to watch.\n\n"
                           "Raises\n"
                           "------\n"
                           "AttributeError\n"
                           "    If model has no named_modules() or children() (not a module)."},
                          instrumentor_init);
  // The keys of the underscore methods must match the strings in intern_names, because the C++
  // code calls these methods by those names.
  ns["_clear_probe"] = method({"AutoInstrumentor._clear_probe",
                               {},
                               nullptr,
                               "Remove every probe hook; a remove() that fails is passed over."},
                              clear_probe);
  ns["_clear_keep"] = method(
      {"AutoInstrumentor._clear_keep",
       {},
       nullptr,
       "Remove every keep hook (a remove() that fails is passed over) and drop the captured\n"
       "activations."},
      clear_keep);
  ns["_probe_hook"] = method(
      {"AutoInstrumentor._probe_hook",
       {{"name", "str"}},
       nullptr,
       "A new forward hook that records (name, output shape) in `_records` whenever its layer\n"
       "returns a tensor; it keeps no tensor alive."},
      probe_hook);
  ns["_keep_hook"] = method(
      {"AutoInstrumentor._keep_hook",
       {{"name", "str"}},
       nullptr,
       "A new forward hook that stores its layer's output, detached, in `_latest_acts[name]`\n"
       "whenever the layer returns a tensor."},
      keep_hook);
  // This is the decorator torch.no_grad() applied to the native method: gradient recording is off
  // for the whole call, the probe pass included, and the previous setting returns on every exit,
  // an exception included.
  ns["auto_select_layers"] = torch.attr("no_grad")()(method(
      {"AutoInstrumentor.auto_select_layers",
       {{"example_batch"}},
       "List[str]",
       "Choose up to three layers, shallow, middle and deep, from one forward pass of\n"
       "`example_batch` without gradient tracking, and store their names in `selected`.\n\n"
       "A dict batch is passed to the model as keyword arguments, anything else as its one\n"
       "positional argument. Among the leaf outputs with two or more dimensions, in the order\n"
       "they were produced, the positions 0.1, 0.5 and 0.9 of the way along are taken (equal\n"
       "positions and repeated names collapse). Returns `selected` itself, not a copy.\n\n"
       "Parameters\n"
       "----------\n"
       "example_batch : torch.Tensor or dict\n"
       "    A batch the model accepts, already on the model's device; it is not moved,\n"
       "    copied or checked. The model runs in whatever mode it is in.\n\n"
       "Returns\n"
       "-------\n"
       "selected : list of str\n"
       "    Zero to three distinct layer names, shallow to deep; empty when no leaf returned\n"
       "    a tensor of two or more dimensions.\n\n"
       "Raises\n"
       "------\n"
       "Exception\n"
       "    Whatever the model's forward pass raises, unchanged. `selected` keeps its\n"
       "    previous value, and the probe hooks are removed again."},
      auto_select_layers));
  ns["enable_selected_hooks"] =
      method({"AutoInstrumentor.enable_selected_hooks",
              {},
              nullptr,
              "Replace the keep hooks with one on every leaf named in `selected` (other names are\n"
              "skipped) and drop the captured activations.\n\n"
              "Call it after `auto_select_layers` or after changing `selected`; calling it again\n"
              "replaces the hooks rather than adding to them."},
             enable_selected_hooks);
  ns["get_activations"] = method(
      {"AutoInstrumentor.get_activations",
       {},
       "Dict[str, torch.Tensor]",
       "A new dict from layer name to the detached output of that layer's latest forward call.\n"
       "The tensors share storage with the model's outputs: clone one to keep it unchanged.\n\n"
       "Returns\n"
       "-------\n"
       "activations : dict of str to torch.Tensor\n"
       "    One entry per kept layer that has run since the hooks were attached, in the order\n"
       "    the layers first ran; each tensor keeps its layer's full shape, dtype and device\n"
       "    and carries no autograd history. A layer that did not run in the latest forward\n"
       "    pass still shows its output from an earlier one."},
      get_activations);
  ns["close"] =
      method({"AutoInstrumentor.close",
              {},
              nullptr,
              "Remove every hook this instrumentor attached and drop the captured activations;\n"
              "`selected` stays, so `enable_selected_hooks` can attach the keep hooks again."},
             close);
  // By now the tensor type, the names and both hook specs are in place, so an instance can be made
  // as soon as the class is visible.
  m.attr("AutoInstrumentor") = host::make_class(kModule, "AutoInstrumentor", ns, kInstrumentorDoc);
}
