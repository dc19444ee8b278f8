#pragma once
// Scoped PyTorch settings that must be undone on every exit, an exception included: gradient
// recording off, and a single CPU thread.
#include <nanobind/nanobind.h>

#include <utility>

namespace zeptrel::host {

namespace nb = nanobind;

// Gradient recording off for the calling thread, restored on exit.
class NoGrad {
 public:
  explicit NoGrad(nb::handle torch);
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  nb::handle torch_;
  bool previous_;
};

// PyTorch's CPU thread count is 1 while `body` runs (when `limit`) and restored on every exit.
template <typename Body>
auto with_single_thread(nb::handle torch, bool limit, Body&& body) {
  nb::object previous_threads = nb::none();
  if (limit) {
    previous_threads = torch.attr("get_num_threads")();
    torch.attr("set_num_threads")(1);
  }
  auto restore = [&] {
    if (limit && !previous_threads.is_none()) torch.attr("set_num_threads")(previous_threads);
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
