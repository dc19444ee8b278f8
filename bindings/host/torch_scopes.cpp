// Scoped PyTorch settings (see torch_scopes.hpp).
#include "torch_scopes.hpp"

namespace zeptrel::host {

NoGrad::NoGrad(nb::handle torch)
    : torch_(torch), previous_(nb::cast<bool>(torch.attr("is_grad_enabled")())) {
  torch.attr("set_grad_enabled")(false);
}

NoGrad::~NoGrad() {
  nb::error_scope keep_pending_error;
  PyObject* result = PyObject_CallMethod(torch_.ptr(), "set_grad_enabled", "O",
                                         previous_ ? Py_True : Py_False);
  if (result) Py_DECREF(result);
  else PyErr_Clear();
}

}  // namespace zeptrel::host
