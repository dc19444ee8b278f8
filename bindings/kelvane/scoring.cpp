// BlockwiseAssociationMonitor's scoring entry points: score_batch on the engine the native plan
// chose, and score, one sample through the monitor's score_batch.
#include <initializer_list>

#include "host/arrays.hpp"
#include "host/host_args.hpp"
#include "host/py_objects.hpp"
#include "kelvane/input_checks.hpp"
#include "kelvane/native_path.hpp"
#include "kelvane/native_plan.hpp"
#include "kelvane/scoring.hpp"
#include "kelvane/torch_path.hpp"

namespace zeptrel::kelvane {

using host::key;

nb::object score_batch(const CallArgs& a) {
  nb::handle self = a[0];
  if (self.attr(key("_model")).is_none() || !host::truthy(self.attr(key("z_means"))) ||
      !host::truthy(self.attr(key("z_scales"))) || self.attr(key("inv_cov")).is_none())
    host::raise(PyExc_RuntimeError, "Detector not fit/loaded");
  const std::int64_t threads = host::thread_count(a[3], "threads");
  nb::object S_eng =
      self.attr(key("s_engineer")).attr(key("transform"))(host::asarray_float32(a[1]));
  nb::object Z = host::asarray_float32(a[2]);
  check_score_inputs(self, S_eng, Z);
  const Decision<ScorePlan> native = plan_score_batch(self, S_eng);
  nb::object scores = native.plan ? score_batch_native(*native.plan, S_eng, Z, threads)
                                  : score_batch_torch(self, S_eng, Z);
  set_engine_report(self, "score", native.torch_reason);
  return scores;
}

namespace {

// obj.name(*args), the method looked up and called without a bound method object between;
// `kwnames` as vectorcall takes it (the names of the last arguments), or null.
nb::object call_method(const char* name, std::initializer_list<PyObject*> self_and_args,
                       PyObject* kwnames = nullptr) {
  const auto positional =
      self_and_args.size() - (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return host::checked(
      PyObject_VectorcallMethod(key(name), self_and_args.begin(), positional, kwnames));
}

// np.asarray(value, np.float32), refused when it holds several samples, .reshape(1, -1)
nb::object one_row(nb::handle self, nb::handle value, const char* name, const char* width) {
  static PyObject* const one = keep(nb::int_(1));
  static PyObject* const minus_one = keep(nb::int_(-1));
  nb::object array = host::asarray_float32(value);
  check_one_sample(name, array, self.attr(key(width)));
  return call_method("reshape", {array.ptr(), one, minus_one});
}

}  // namespace

nb::object score(const CallArgs& a) {
  host::thread_count(a[3], "threads");
  nb::object S = one_row(a[0], a[1], "s", "s_dim");
  nb::object Z = one_row(a[0], a[2], "z", "z_dim");
  nb::object scores;
  if (host::own_method(a[0], key("score_batch"), state.score_batch)) {
    // The monitor's own score_batch, called as the function it is, without a method call.
    PyObject* const rows[] = {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()};
    scores = score_batch(CallArgs(rows, nullptr));
  } else if (PyLong_CheckExact(a[3].ptr()) && PyLong_AsLong(a[3].ptr()) == 1) {
    // A score_batch of the caller's gets `threads` only when the caller asked for other threads:
    // one that takes just (S, Z) works with score as it is.
    scores = call_method("score_batch", {a[0].ptr(), S.ptr(), Z.ptr()});
  } else {
    static PyObject* const threads_keyword = keep(nb::make_tuple("threads"));
    scores =
        call_method("score_batch", {a[0].ptr(), S.ptr(), Z.ptr(), a[3].ptr()}, threads_keyword);
  }
  // Through a C double: a NumPy float64 already counts as a float and would be kept as it is.
  return nb::float_(host::to_double(scores[nb::int_(0)], "score"));
}

}  // namespace zeptrel::kelvane
