// Small questions to host objects shared by every module (see py_objects.hpp).
#include "py_objects.hpp"

#include <cstdint>
#include <vector>

namespace zeptrel::host {

namespace {

// The interned names, found by the address of the literal that spells them. Scoring one sample
// asks some thirty of them, so the table is an open-addressed array (a few loads per lookup)
// rather than a node-based map. Touched only with the GIL held.
class InternedNames {
 public:
  PyObject* find(const char* text) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[position(text)];
    if (slot.text == text) return slot.name;
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw nb::python_error();
    slot = Slot{text, name};
    ++count_;
    return name;
  }

 private:
  struct Slot {
    const char* text = nullptr;
    PyObject* name = nullptr;  // kept for the life of the process
  };

  // Where `text` is, or the empty slot where it goes.
  std::size_t position(const char* text) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15ull) >> 40 & mask;
    while (slots_[i].text != nullptr && slots_[i].text != text) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
    for (const Slot& slot : old)
      if (slot.text) slots_[position(slot.text)] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace

PyObject* key(const char* text) {
  static auto* names = new InternedNames();  // never destroyed: the interpreter may outlive statics
  return names->find(text);
}

PyObject* keep(nb::handle value) { return value.inc_ref().ptr(); }

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

bool truthy(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object optional_attr(nb::handle value, const char* name) {
  PyObject* result = PyObject_GetAttr(value.ptr(), key(name));
  if (result) return nb::steal(result);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

nb::object instance_dict(nb::handle value) {
  return checked(PyObject_GenericGetDict(value.ptr(), nullptr));
}

nb::object instance_entry(nb::handle value, PyObject* name) {
  nb::object dict = instance_dict(value);
  PyObject* entry = PyDict_GetItemWithError(dict.ptr(), name);
  if (!entry && PyErr_Occurred()) throw nb::python_error();
  return entry ? nb::borrow(entry) : nb::object();
}

bool own_method(nb::handle value, PyObject* name, PyObject* function) {
  // The usual case, told without binding a method: plain lookup, nothing of that name in the
  // instance's dictionary, and the class's own attribute is the function itself.
  PyTypeObject* type = Py_TYPE(value.ptr());
  if (type->tp_getattro == PyObject_GenericGetAttr && !instance_entry(value, name).is_valid())
    return _PyType_Lookup(type, name) == function;
  nb::object method = checked(PyObject_GetAttr(value.ptr(), name));
  return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == value.ptr() &&
         PyMethod_GET_FUNCTION(method.ptr()) == function;
}

nb::list as_list(nb::handle value) {
  PyObject* list = PySequence_List(value.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

nb::tuple as_tuple(nb::handle value) {
  PyObject* tuple = PySequence_Tuple(value.ptr());
  if (!tuple) throw nb::python_error();
  return nb::steal<nb::tuple>(tuple);
}

}  // namespace zeptrel::host
