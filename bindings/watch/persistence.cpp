// A model watch in one JSON file: everything but the model, checked on the way back in so a
// damaged or foreign file is refused before any of it is used.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "host/host_args.hpp"
#include "watch.hpp"

namespace zeptrel::watch {

using namespace nb::literals;

namespace {

// Attributes written to the file as they are, beside the monitor's dictionary.
constexpr const char* kPlainKeys[] = {
    "layers",           "recipe",       "context_kind", "dropped_columns",         "holdout_share",
    "false_alarm_rate", "random_state", "tau",          "heldout_false_alarm_rate"};

// Marked noreturn because callers go on to use the value they have just checked, with no branch
// for a bad one.
[[noreturn]] void refuse(nb::handle path, const char* why) {
  host::raise(PyExc_ValueError, "ModelWatch.load: %R is not a usable saved model watch: %s",
              path.ptr(), why);
}

// Returns an owned reference to an entry of the expected type. Python's bool is a subclass of int,
// so without the extra test a JSON true would pass as an integer, for instance as random_state.
nb::object field(nb::handle saved, const char* key, PyTypeObject* type, nb::handle path) {
  PyObject* value = PyDict_GetItemString(saved.ptr(), key);  // borrowed
  if (!value || !PyObject_TypeCheck(value, type) || (type == &PyLong_Type && PyBool_Check(value))) {
    const std::string why = std::string("'") + key + "' is missing or not a " + type->tp_name;
    refuse(path, why.c_str());
  }
  return nb::borrow(value);
}

// Accepts integers as well as floats, since a hand-edited file may hold 1 where 1.0 is meant, but
// not true or false.
double number(nb::handle saved, const char* key, nb::handle path) {
  PyObject* value = PyDict_GetItemString(saved.ptr(), key);  // borrowed
  if (!value || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    const std::string why = std::string("'") + key + "' is missing or not a number";
    refuse(path, why.c_str());
  }
  return PyFloat_AsDouble(value);
}

// The total width of Z; checks every recipe entry against its layer name.
std::int64_t checked_recipe(nb::handle recipe, nb::handle layers, nb::handle path) {
  // Equal lengths let the loop index both lists with one counter; a watch without layers is
  // refused as well.
  if (nb::len(recipe) != nb::len(layers) || nb::len(layers) == 0)
    refuse(path, "'recipe' must hold one entry per layer");
  std::int64_t total = 0;
  for (std::size_t i = 0; i < nb::len(layers); ++i) {
    nb::handle entry = recipe[i], layer = layers[i];
    if (!PyUnicode_Check(layer.ptr())) refuse(path, "a layer name is not a string");
    if (!PyDict_Check(entry.ptr())) refuse(path, "a recipe entry is not an object");
    nb::object name = field(entry, "layer", &PyUnicode_Type, path);
    nb::object rule = field(entry, "rule", &PyUnicode_Type, path);
    nb::object width = field(entry, "width", &PyLong_Type, path);
    // The names are compared by position, so the same layers in another order are refused too: the
    // order fixes which columns of Z belong to which layer.
    if (!name.equal(layer)) refuse(path, "the recipe's layers differ from 'layers'");
    const std::string r = nb::cast<std::string>(rule);
    if (r != "vector" && r != "token_mean" && r != "channel_mean")
      refuse(path, "a recipe entry has an unknown rule");
    const auto w = nb::cast<std::int64_t>(width);
    // The upper bound of 2^40 keeps the running total inside int64: it would take 2^23 entries of
    // that width to overflow it.
    if (w < 1 || w > (std::int64_t{1} << 40))
      refuse(path, "a recipe entry has an impossible width");
    total += w;
  }
  return total;
}

// The complement of the dropped columns, which must be increasing and inside [0, total).
nb::list kept_from(nb::handle dropped, std::int64_t total, nb::handle path) {
  // next is the lowest column not yet decided. With a total of 6 and dropped columns 1 and 4, the
  // loop keeps 0, then 2 and 3, and the tail after it adds 5.
  nb::list kept;
  std::int64_t next = 0;
  for (nb::handle column : dropped) {
    if (!PyLong_CheckExact(column.ptr())) refuse(path, "a dropped column is not an integer");
    const auto c = nb::cast<std::int64_t>(column);
    // One comparison catches negative, repeated and unordered columns: after 2 is dropped next is
    // 3, so a second 2 is refused.
    if (c < next || c >= total) refuse(path, "'dropped_columns' must increase and lie inside Z");
    for (; next < c; ++next) kept.append(next);
    next = c + 1;
  }
  for (; next < total; ++next) kept.append(next);
  return kept;
}

}  // namespace

// Writes the whole text to a side file and moves it over the destination only once it is complete,
// so a failed save leaves an earlier file as it was.
nb::object save_watch(nb::handle self, nb::handle path) {
  nb::module_ os = nb::module_::import_("os");
  nb::dict saved;
  saved["format"] = kFormat;
  for (const char* key : kPlainKeys) saved[key] = self.attr(key);
  saved["monitor"] = self.attr("monitor").attr("to_dict")();
  // The text is built before any file is opened, so a value that JSON cannot hold raises without
  // touching the disk.
  nb::object text = nb::module_::import_("json").attr("dumps")(saved);
  nb::object destination = os.attr("fspath")(path);
  // The side file sits in the same directory as the destination because os.replace may fail across
  // file systems.
  nb::object partial = destination + nb::str(".partial");
  nb::object io = nb::module_::import_("io");
  try {
    nb::object file = io.attr("open")(partial, "w", "encoding"_a = "utf-8");
    try {
      file.attr("write")(text);
    } catch (...) {
      // The file is closed before the outer handler removes it, since Windows refuses to delete an
      // open file.
      file.attr("close")();
      throw;
    }
    // Closing flushes what is still buffered, so a full disk shows up here, before the replace,
    // and not after the old file is gone.
    file.attr("close")();
    os.attr("replace")(partial, destination);
  } catch (...) {
    // The original failure is what the caller needs to see; a partial file that cannot be
    // removed either changes nothing about it.
    PyObject* removed = PyObject_CallMethod(os.ptr(), "remove", "O", partial.ptr());
    if (!removed) PyErr_Clear();
    Py_XDECREF(removed);
    throw;
  }
  return nb::none();
}

// Checks run from the outside in: JSON, format tag, single fields, then how the fields fit each
// other, the context and the model. The watch object is made only after all of them, so a refused
// file leaves the model untouched.
nb::object load_watch(nb::handle path, nb::handle model, nb::handle context) {
  if (!context.is_none() && !PyCallable_Check(context.ptr()))
    host::raise(PyExc_TypeError, "ModelWatch.load: context must be a function or None, got %.200s",
                Py_TYPE(context.ptr())->tp_name);
  nb::object destination = nb::module_::import_("os").attr("fspath")(path);
  nb::object file =
      nb::module_::import_("io").attr("open")(destination, "r", "encoding"_a = "utf-8");
  nb::object saved;
  try {
    saved = nb::module_::import_("json").attr("load")(file);
  } catch (nb::python_error& error) {
    file.attr("close")();
    // Broken JSON and bytes that are not UTF-8 both raise subclasses of ValueError; anything else,
    // such as Ctrl-C or a read error, passes through unchanged.
    if (!error.matches(PyExc_ValueError)) throw;
    refuse(destination, "it is not JSON");
  }
  file.attr("close")();
  if (!PyDict_Check(saved.ptr())) refuse(destination, "it does not hold an object");
  PyObject* format = PyDict_GetItemString(saved.ptr(), "format");
  if (!format || !nb::handle(format).equal(nb::str(kFormat)))
    refuse(destination, "its format tag is not zeptrel_model_watch_v1");

  nb::object layers = field(saved, "layers", &PyList_Type, destination);
  nb::object recipe = field(saved, "recipe", &PyList_Type, destination);
  const std::int64_t total = checked_recipe(recipe, layers, destination);
  nb::list kept =
      kept_from(field(saved, "dropped_columns", &PyList_Type, destination), total, destination);
  const std::string kind =
      nb::cast<std::string>(field(saved, "context_kind", &PyUnicode_Type, destination));
  if (kind != "image" && kind != "tokens" && kind != "token_embedding" && kind != "custom")
    refuse(destination, "'context_kind' is unknown");
  // Refuses both mismatches: a custom watch without its function, and a default watch that is
  // given one. The function itself is not in the file, so the caller has to supply it again.
  if ((kind == "custom") != !context.is_none())
    host::raise(PyExc_ValueError,
                kind == "custom"
                    ? "ModelWatch.load: this watch was fitted with a context function; pass it as "
                      "context="
                    : "ModelWatch.load: this watch uses the default context; pass no context");
  const double tau = number(saved, "tau", destination);
  // These calls only check; the values are copied with the other plain keys further down.
  for (const char* key : {"holdout_share", "false_alarm_rate", "heldout_false_alarm_rate"})
    number(saved, key, destination);
  field(saved, "random_state", &PyLong_Type, destination);
  nb::object monitor_dict = field(saved, "monitor", &PyDict_Type, destination);

  nb::object monitor = nb::module_::import_("zeptrel.core.kelvane")
                           .attr("BlockwiseAssociationMonitor")
                           .attr("from_dict")(monitor_dict);
  // The blocks must add up to the kept columns: a total of 6 with 2 dropped needs block sizes that
  // sum to 4.
  std::int64_t monitor_width = 0;
  for (nb::handle size : monitor.attr("block_sizes")) monitor_width += nb::cast<std::int64_t>(size);
  if (monitor_width != static_cast<std::int64_t>(nb::len(kept)))
    refuse(destination, "the monitor's blocks do not cover the kept columns");

  // dict() turns the (name, module) pairs into a lookup table, so each saved layer name can be
  // tested before anything is attached.
  nb::object modules =
      nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(model.attr("named_modules")());
  for (nb::handle layer : layers)
    if (!nb::cast<bool>(modules.attr("__contains__")(layer)))
      host::raise(PyExc_ValueError, "ModelWatch.load: the model has no layer named %R",
                  layer.ptr());

  // Calling __new__ directly skips __init__, so each attribute that the file, the caller or this
  // function supplies has to be set by hand below.
  nb::object self = watch_class().attr("__new__")(watch_class());
  for (const char* key : kPlainKeys) self.attr(key) = saved[key];
  // Overwrites the copy made by the loop above, so that a tau stored as the integer 1 becomes the
  // float 1.0.
  self.attr("tau") = tau;
  self.attr("context") = context;
  self.attr("monitor_settings") = nb::dict();
  self.attr("monitor") = monitor;
  self.attr("kept_columns") = kept;
  // Comes last because it is handed the model along with a watch whose attributes are already
  // filled in.
  attach_instrumentor(self, model, layers);
  return self;
}

}  // namespace zeptrel::watch
