#pragma once
// Scoped PyTorch settings that must be undone on every exit, an exception included: gradient
// recording off, and a single CPU thread; and the lock that guards process-wide state.
#include <nanobind/nanobind.h>

#include <mutex>
#include <utility>

namespace zeptrel::host {

namespace nb = nanobind;

// Gradient recording off for the calling thread, restored on exit. Through PyTorch's C switch,
// not the Python context manager: Python code run from a destructor would raise a pending
// Ctrl-C where it can only be dropped.
class NoGrad {
 public:
  explicit NoGrad(nb::handle torch);
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  nb::object set_enabled_;
  bool previous_;
};

// Holds `mutex`, waited for with the GIL released: a holder may call into Python, which can
// release the GIL, without deadlocking a thread that waits for the mutex.
class GilSafeLock {
 public:
  explicit GilSafeLock(std::mutex& mutex) : lock_(mutex, std::defer_lock) {
    if (!lock_.try_lock()) {
      nb::gil_scoped_release released;
      lock_.lock();
    }
  }
  // Lets the mutex go before the end of the scope.
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// PyTorch's CPU thread count is 1 from enter_single_thread until the matching
// leave_single_thread. The count is process-wide, so limits that overlap in several threads share
// one: the first saves the count in force and the last restores it. A child forked while limits
// were in force starts with none: their fits do not run there, so its own fits save and restore
// the count they find.
void enter_single_thread(nb::handle torch);
void leave_single_thread(nb::handle torch);

// The thread count is 1 while `body` runs (when `limit`) and restored on every exit.
template <typename Body>
auto with_single_thread(nb::handle torch, bool limit, Body&& body) {
  if (limit) enter_single_thread(torch);
  auto restore = [&] {
    if (limit) leave_single_thread(torch);
  };
  try {
    auto result = std::forward<Body>(body)();
    restore();
    return result;
  } catch (nb::python_error&) {
    nb::error_scope pending;  // keep the body's error while the thread count is restored
    restore();
    throw;
  } catch (...) {
    restore();
    throw;
  }
}

}  // namespace zeptrel::host
