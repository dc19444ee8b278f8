// Scoped PyTorch settings (see torch_scopes.hpp).
#include "torch_scopes.hpp"

#include <pthread.h>

#include <new>

namespace zeptrel::host {

NoGrad::NoGrad(nb::handle torch)
    : set_enabled_(torch.attr("_C").attr("_set_grad_enabled")),
      previous_(nb::cast<bool>(torch.attr("is_grad_enabled")())) {
  set_enabled_(false);
}

NoGrad::~NoGrad() {
  nb::error_scope keep_pending_error;
  PyObject* result = PyObject_CallOneArg(set_enabled_.ptr(), previous_ ? Py_True : Py_False);
  if (result)
    Py_DECREF(result);
  else
    PyErr_Clear();
}

namespace {

// The limits in force and the count they replaced. The mutex is held across the reads and writes
// of PyTorch's count, so that a limit ending in one thread and one starting in another cannot
// interleave (a start would otherwise save the 1 the ending limit is about to undo).
std::mutex single_thread_mutex;
long active_limits = 0;
PyObject* count_before_limits = nullptr;  // owned while active_limits > 0

// Only the forking thread lives on in a child: the limits of the parent's other threads never end
// there, and the mutex may be held by one of them. The saved count is left to leak: dropping the
// reference needs the GIL, which the child does not hold yet.
void reset_in_forked_child() {
  new (&single_thread_mutex) std::mutex();
  active_limits = 0;
  count_before_limits = nullptr;
}
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, reset_in_forked_child);

}  // namespace

void enter_single_thread(nb::handle torch) {
  GilSafeLock lock(single_thread_mutex);
  if (active_limits == 0) {
    nb::object current = torch.attr("get_num_threads")();
    torch.attr("set_num_threads")(1);
    count_before_limits = current.release().ptr();
  } else {
    torch.attr("set_num_threads")(1);
  }
  ++active_limits;
}

void leave_single_thread(nb::handle torch) {
  GilSafeLock lock(single_thread_mutex);
  if (active_limits == 0) return;  // a limit that began in the parent of this forked child
  if (--active_limits > 0) return;
  nb::object previous = nb::steal(count_before_limits);
  count_before_limits = nullptr;
  torch.attr("set_num_threads")(previous);
}

}  // namespace zeptrel::host
