// zeptrel.dask: scores Dask arrays chunk by chunk; each worker restores the monitor once from its
// dictionary and scores its chunks with the monitor's native engine.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "host/host_args.hpp"
#include "host/native_function.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using zeptrel::host::CallArgs;

namespace {

constexpr const char* kModule = "zeptrel.dask";
constexpr const char* kScoreBatch = "zeptrel.dask.score_batch";
// Distinct monitors a process keeps restored; older ones are dropped first.
constexpr std::size_t kRestoredMonitors = 4;

// Host objects reached on every call, held for the life of the process.
struct Libraries {
  PyObject* array_type = nullptr;     // dask.array.Array
  PyObject* blockwise = nullptr;      // dask.array.blockwise
  PyObject* delayed = nullptr;        // dask.delayed
  PyObject* tokenize = nullptr;       // dask.base.tokenize
  PyObject* monitor_class = nullptr;  // zeptrel.core.kelvane.BlockwiseAssociationMonitor
  PyObject* float64 = nullptr;        // numpy.float64
  PyObject* empty = nullptr;          // numpy.empty
  PyObject* scorer_class = nullptr;   // zeptrel.dask._ChunkScorer
};
Libraries libs;

PyObject* keep(nb::object value) { return value.release().ptr(); }
nb::handle lib(PyObject* value) { return nb::handle(value); }

// Monitors restored in this process, most recently used first, by the token of the dictionary
// they came from. A monitor is scored by one thread at a time, so each entry lends its idle
// copies out one per chunk and a chunk that finds none restores another. Only the GIL guards
// the list: nothing that can release it (a restore, a monitor's destruction) runs while the
// list is being changed.
struct RestoredMonitors {
  std::string token;
  std::vector<nb::object> idle;
};

std::vector<RestoredMonitors>& restored_monitors() {
  static auto* entries = new std::vector<RestoredMonitors>();
  return *entries;
}

nb::object borrow_monitor(const std::string& token, nb::handle monitor_dict) {
  for (RestoredMonitors& entry : restored_monitors()) {
    if (entry.token != token || entry.idle.empty()) continue;
    nb::object monitor = std::move(entry.idle.back());
    entry.idle.pop_back();
    return monitor;
  }
  return lib(libs.monitor_class).attr("from_dict")(monitor_dict);
}

void give_back_monitor(const std::string& token, nb::object monitor) {
  auto& entries = restored_monitors();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const RestoredMonitors& e) { return e.token == token; });
  std::vector<RestoredMonitors> dropped;  // destroyed once the list is whole again
  if (found == entries.end()) {
    entries.insert(entries.begin(), RestoredMonitors{token, {}});
    if (entries.size() > kRestoredMonitors) {
      dropped.push_back(std::move(entries.back()));
      entries.pop_back();
    }
  } else {
    std::rotate(entries.begin(), found, found + 1);
  }
  entries.front().idle.push_back(std::move(monitor));
}

// The block function of the graph, `_ChunkScorer(token)(monitor_dict, S, Z)`: scores one row
// chunk with the monitor whose dictionary the graph carries once. It pickles as its token alone,
// so what it restores stays in the process. It is a plain host class rather than a bound C++
// type because distributed keeps block functions in caches until the interpreter exits, and
// instances of a bound type still alive then are reported as leaks.
constexpr const char* kScorerToken = "token";

nb::object scorer_init(const CallArgs& a) {
  nb::str token = zeptrel::host::exact_str(a[1], "token");
  if (PyObject_SetAttrString(a[0].ptr(), kScorerToken, token.ptr()) != 0) throw nb::python_error();
  return nb::none();
}

nb::object score_chunk(const CallArgs& a) {
  const std::string token = nb::cast<std::string>(a[0].attr(kScorerToken));
  nb::object monitor = borrow_monitor(token, a[1]);
  nb::object scores;
  try {
    scores = monitor.attr("score_batch")(a[2], a[3]);
  } catch (...) {
    give_back_monitor(token, std::move(monitor));  // scoring leaves a monitor as it was
    throw;
  }
  give_back_monitor(token, std::move(monitor));
  return scores;
}

nb::object scorer_reduce(const CallArgs& a) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(a[0].ptr())));
  return nb::make_tuple(type, nb::make_tuple(a[0].attr(kScorerToken)));
}

nb::object require_row_chunked_array(nb::handle value, const char* name) {
  if (!PyObject_IsInstance(value.ptr(), libs.array_type)) {
    if (PyErr_Occurred()) throw nb::python_error();
    zeptrel::host::raise(PyExc_TypeError, "%s: %s must be a dask.array.Array, got %.200s",
                         kScoreBatch, name, Py_TYPE(value.ptr())->tp_name);
  }
  nb::object array = nb::borrow(value);
  const auto ndim = nb::cast<long long>(array.attr("ndim"));
  if (ndim != 2)
    zeptrel::host::raise(PyExc_ValueError,
                         "%s: %s must be two-dimensional (rows, columns), got %lld dimensions",
                         kScoreBatch, name, ndim);
  for (nb::handle rows : nb::tuple(array.attr("chunks")[0]))
    if (std::isnan(nb::cast<double>(rows)))
      zeptrel::host::raise(
          PyExc_ValueError,
          "%s: %s has row chunks of unknown size; call %s.compute_chunk_sizes() first", kScoreBatch,
          name, name);
  // Every chunk scores whole rows, so the columns form one chunk.
  if (nb::cast<long long>(array.attr("numblocks")[1]) != 1) {
    nb::dict one_column_chunk;
    one_column_chunk[nb::int_(1)] = nb::int_(-1);
    array = array.attr("rechunk")(one_column_chunk);
  }
  return array;
}

nb::object score_batch(const CallArgs& a) {
  nb::handle monitor = a[0];
  const int is_monitor = PyObject_IsInstance(monitor.ptr(), libs.monitor_class);
  if (is_monitor < 0) throw nb::python_error();
  if (!is_monitor)
    zeptrel::host::raise(PyExc_TypeError,
                         "%s: monitor must be a BlockwiseAssociationMonitor, got %.200s",
                         kScoreBatch, Py_TYPE(monitor.ptr())->tp_name);
  nb::object S = require_row_chunked_array(a[1], "S");
  nb::object Z = require_row_chunked_array(a[2], "Z");
  nb::object s_rows = S.attr("chunks")[0], z_rows = Z.attr("chunks")[0];
  if (!s_rows.equal(z_rows))
    zeptrel::host::raise(
        PyExc_ValueError,
        "%s: S and Z must have the same row chunks, row i of Z belonging to row i of S; "
        "S has row chunks %R and Z has %R (rechunk one like the other, e.g. "
        "Z.rechunk({0: S.chunks[0]}))",
        kScoreBatch, s_rows.ptr(), z_rows.ptr());

  // The dictionary enters the graph once, as one literal key that every chunk task reads.
  nb::object monitor_dict = monitor.attr("to_dict")();
  const std::string token = nb::cast<std::string>(lib(libs.tokenize)(monitor_dict));
  nb::object monitor_key =
      lib(libs.delayed)(monitor_dict, "name"_a = "zeptrel-monitor-" + token, "traverse"_a = false);
  nb::object scorer = lib(libs.scorer_class)(token);
  const std::string name = "zeptrel-score-" + nb::cast<std::string>(lib(libs.tokenize)(
                                                  token, S.attr("name"), Z.attr("name")));
  nb::handle float64 = lib(libs.float64);
  // Rows pair up chunk by chunk (index i); each side's single column chunk is its own index.
  return lib(libs.blockwise)(scorer, "i", monitor_key, nb::none(), S, "ij", Z, "ik",
                             "concatenate"_a = true, "dtype"_a = float64,
                             "meta"_a = lib(libs.empty)(nb::make_tuple(0), "dtype"_a = float64),
                             "name"_a = name);
}

}  // namespace

NB_MODULE(dask_bindings, m) {
  namespace host = zeptrel::host;
  m.doc() =
      "Score Dask arrays that are chunked by rows with an association monitor, on any Dask scheduler.";
  nb::module_ dask_array = nb::module_::import_("dask.array");
  libs.array_type = keep(dask_array.attr("Array"));
  libs.blockwise = keep(dask_array.attr("blockwise"));
  libs.delayed = keep(nb::module_::import_("dask").attr("delayed"));
  libs.tokenize = keep(nb::module_::import_("dask.base").attr("tokenize"));
  libs.monitor_class =
      keep(nb::module_::import_("zeptrel.core.kelvane").attr("BlockwiseAssociationMonitor"));
  nb::module_ numpy = nb::module_::import_("numpy");
  libs.float64 = keep(numpy.attr("float64"));
  libs.empty = keep(numpy.attr("empty"));

  nb::dict scorer_ns;
  scorer_ns["__slots__"] = nb::make_tuple(kScorerToken);
  scorer_ns["__init__"] =
      host::method(kModule, {"_ChunkScorer.__init__", {{"token", "str"}}, "None"}, scorer_init);
  scorer_ns["__call__"] = host::method(
      kModule,
      {"_ChunkScorer.__call__",
       {{"monitor_dict", "Dict[str, Any]"}, {"S", "np.ndarray"}, {"Z", "np.ndarray"}},
       "np.ndarray",
       "Score the rows of one chunk with this process's copy of the monitor restored from\n"
       "monitor_dict, restoring one first if every copy is busy."},
      score_chunk);
  scorer_ns["__reduce__"] =
      host::method(kModule, {"_ChunkScorer.__reduce__", {}, "tuple"}, scorer_reduce);
  m.attr("_ChunkScorer") = host::make_class(
      kModule, "_ChunkScorer", scorer_ns,
      "Scores one row chunk with the monitor restored from the graph's dictionary.");
  libs.scorer_class = keep(m.attr("_ChunkScorer"));

  m.attr("score_batch") = host::function(
      kModule,
      {"score_batch",
       {{"monitor", "BlockwiseAssociationMonitor"},
        {"S", "dask.array.Array"},
        {"Z", "dask.array.Array"}},
       "dask.array.Array",
       "Score the rows of two Dask arrays chunked alike by rows; returns a lazy float64 Dask array\n"
       "of scores with one chunk per row chunk, bit-identical to monitor.score_batch on each chunk.\n\n"
       "The monitor enters the graph once, as its to_dict() dictionary; every process that runs\n"
       "chunks restores it once (BlockwiseAssociationMonitor.from_dict) and scores with the native\n"
       "engine. Columns split over several chunks are rechunked into one; row chunks that differ\n"
       "between S and Z are refused with ValueError."},
      score_batch);
}

// Dask is an optional extra: a missing one is reported as such before the module is built.
namespace {

int (*build_module)(PyObject*) = nullptr;

int build_module_with_dask(PyObject* m) {
  for (const char* name : {"dask.array", "distributed"}) {
    PyObject* imported = PyImport_ImportModule(name);
    if (imported) {
      Py_DECREF(imported);
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback) PyException_SetTraceback(cause, traceback);
    PyObject* error = PyObject_CallFunction(
        PyExc_ImportError, "s",
        "zeptrel.dask needs Dask and its distributed scheduler; install the extra: "
        "pip install 'zeptrel[dask]'");
    if (error) {
      PyException_SetCause(error, cause);  // steals the reference
      PyErr_SetObject(PyExc_ImportError, error);
      Py_DECREF(error);
    } else {
      Py_DECREF(cause);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return -1;
  }
  return build_module(m);
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit_dask() {
  PyObject* definition = PyInit_dask_bindings();
  if (!definition || build_module) return definition;
  for (PyModuleDef_Slot* slot = reinterpret_cast<PyModuleDef*>(definition)->m_slots;
       slot && slot->slot; ++slot)
    if (slot->slot == Py_mod_exec) {
      build_module = reinterpret_cast<int (*)(PyObject*)>(slot->value);
      slot->value = reinterpret_cast<void*>(&build_module_with_dask);
    }
  return definition;
}
