// The engine copies of the networks that score: one per network, kept beside it (never in it, so
// a pickle, a deep copy or a dictionary of the network carries none) and dropped when it dies.
// A copy serves a call only after the bytes of every weight it was made from were compared with
// the network's current memory, so no form of writing to a weight can leave it stale.
#include <nanobind/stl/vector.h>

#include <cstring>
#include <unordered_map>

#include "host/py_objects.hpp"
#include "kelvane/engine_cache.hpp"
#include "kelvane/native_path.hpp"

namespace zeptrel::kelvane {

namespace {

// A tensor the copy was made from, held so that its identity cannot pass to another object,
// and the address at which its memory was found readable then.
struct SourceTensor {
  nb::object tensor;
  const void* address;
};

// An engine network, the bytes of the tensors it was copied from, in state order (the mean
// path's tensors only: the log-variance heads never enter a score), and every tensor of the
// network with its address. Never changed once made, so a thread that holds one reads it safely
// while another thread replaces it; held and released only with the GIL (it holds tensors).
struct EngineCopy {
  core::PredictorShape shape;
  std::shared_ptr<const core::BlockPredictor> engine;
  std::vector<float> source;
  std::vector<SourceTensor> tensors;
  StructureStamp structure;  // what the walk of the network read when the copy was last confirmed
};

// The copies, keyed by the network's address and each tied to it by a weak reference whose
// callback forgets the copy when the network dies. Only ever touched with the GIL held, and no
// Python code runs while the table is searched or changed: the entries a change removes are
// moved out first and released after it (releasing runs Python code, which may reach the table).
struct CacheEntry {
  nb::object network_ref;  // weak reference to the network, with the forgetting callback
  std::shared_ptr<const EngineCopy> copy;
};
using CacheTable = std::unordered_map<const PyObject*, CacheEntry>;

CacheTable& cache_table() {
  static auto* table = new CacheTable();  // never destroyed: the interpreter may outlive statics
  return *table;
}

// The copy kept for `model`, or null.
std::shared_ptr<const EngineCopy> kept_copy(nb::handle model) {
  const CacheTable& table = cache_table();
  auto it = table.find(model.ptr());
  return it == table.end() ? nullptr : it->second.copy;
}

// Forgets the copy of the network that `dead_ref` pointed at, when that entry is still its own.
void forget(const PyObject* network, nb::handle dead_ref) {
  CacheTable& table = cache_table();
  auto it = table.find(network);
  if (it == table.end() || !it->second.network_ref.is(dead_ref)) return;
  CacheEntry released = std::move(it->second);
  table.erase(it);
}

void keep_copy(nb::handle model, std::shared_ptr<const EngineCopy> copy) {
  CacheTable& table = cache_table();
  auto it = table.find(model.ptr());
  if (it != table.end()) {
    std::shared_ptr<const EngineCopy> replaced = std::move(it->second.copy);
    it->second.copy = std::move(copy);
    return;
  }
  const PyObject* network = model.ptr();
  nb::object on_death =
      nb::cpp_function([network](nb::handle dead_ref) { forget(network, dead_ref); });
  nb::object network_ref = nb::steal(PyWeakref_NewRef(model.ptr(), on_death.ptr()));
  if (!network_ref.is_valid()) {  // a network that takes no weak reference is copied every call
    PyErr_Clear();
    return;
  }
  // Making the reference ran Python code; the search starts afresh.
  CacheEntry& slot = table.try_emplace(network).first->second;
  CacheEntry released = std::move(slot);
  slot = CacheEntry{std::move(network_ref), std::move(copy)};
}

// Whether `sizes` == the tuple of `expected`, as the host compares them; plain integers are
// compared without building that tuple.
bool same_sizes(nb::handle sizes, const std::vector<std::int64_t>& expected) {
  if (PyTuple_CheckExact(sizes.ptr()) &&
      PyTuple_GET_SIZE(sizes.ptr()) == static_cast<Py_ssize_t>(expected.size())) {
    bool plain = true, equal = true;
    for (std::size_t i = 0; plain && equal && i < expected.size(); ++i) {
      PyObject* size = PyTuple_GET_ITEM(sizes.ptr(), static_cast<Py_ssize_t>(i));
      int overflow = 0;
      plain = PyLong_CheckExact(size);
      equal = plain && PyLong_AsLongLongAndOverflow(size, &overflow) == expected[i] && !overflow;
    }
    if (plain) return equal;
  }
  return sizes.equal(host::as_tuple(nb::cast(expected)));
}

// The quick form of still_current below, for the first `checked` tensors the copy was made from
// (`tensors`, as the network holds them now; null: the copy's own): each is the same object,
// still a plain CPU float32 tensor of its shape, contiguous at the address where its memory was
// found readable, all of which one native call of PyTorch's tells; the mean path's bytes there
// are then compared. No Python code runs in between that could move them.
bool still_in_place(const EngineCopy& copy, const std::vector<nb::object>* tensors,
                    std::size_t checked) {
  const auto& shapes = copy.engine->tensor_shapes();
  if (tensors && tensors->size() != copy.tensors.size()) return false;
  const std::size_t compared = mean_path_tensor_count(copy.shape);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < checked; ++i) {
    const SourceTensor& source = copy.tensors[i];
    if (tensors && !(*tensors)[i].is(source.tensor)) return false;
    if (!still_at(source.tensor, shapes[i], source.address)) return false;
    if (i >= compared) continue;
    const auto count = static_cast<std::size_t>(shapes[i].numel());
    if (std::memcmp(source.address, copy.source.data() + offset, count * sizeof(float)) != 0)
      return false;
    offset += count;
  }
  return true;
}

// Whether `tensors` still hold exactly the bytes `copy` was made from. Each tensor of the mean
// path is checked as the engine reads it and compared right after, with no Python code in
// between that could move its memory. A log-variance head never enters a score, so only its
// shape is checked: a change there matters only when it makes PyTorch's forward fail.
bool still_current(const EngineCopy& copy, const std::vector<nb::object>& tensors) {
  const auto& shapes = copy.engine->tensor_shapes();
  if (tensors.size() != shapes.size()) return false;
  const std::size_t compared = mean_path_tensor_count(copy.shape);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (i >= compared) {
      if (!has_shape(tensors[i], shapes[i])) return false;
      continue;
    }
    const float* data = tensor_memory(tensors[i], shapes[i]);
    const auto count = static_cast<std::size_t>(shapes[i].numel());
    if (!data || std::memcmp(data, copy.source.data() + offset, count * sizeof(float)) != 0)
      return false;
    offset += count;
  }
  return true;
}

// The mean path's weights as the engine holds them, in state order: exactly the bytes it copied.
std::vector<float> engine_source(const core::BlockPredictor& engine) {
  const auto& shapes = engine.tensor_shapes();
  std::size_t total = 0;
  const std::size_t compared = mean_path_tensor_count(engine.shape());
  for (std::size_t i = 0; i < compared; ++i) total += static_cast<std::size_t>(shapes[i].numel());
  std::vector<float> source(total);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < compared; ++i) {
    engine.get_tensor(i, source.data() + offset);
    offset += static_cast<std::size_t>(shapes[i].numel());
  }
  return source;
}

}  // namespace

std::shared_ptr<const core::BlockPredictor> unchanged_engine(nb::handle model,
                                                             nb::handle block_sizes) {
  std::shared_ptr<const EngineCopy> copy = kept_copy(model);
  if (copy && copy->structure.unchanged() && same_sizes(block_sizes, copy->shape.block_sizes) &&
      // The mean path only: the log-variance heads never enter a score, and that the network
      // still holds the very tensors the copy saw (the stamp says so) is all a score needs of
      // them; asking each afresh would cost as much as the whole mean path does.
      still_in_place(*copy, nullptr, mean_path_tensor_count(copy->shape)))
    return copy->engine;
  return nullptr;
}

std::shared_ptr<const core::BlockPredictor> scoring_engine(nb::handle model, nb::handle block_sizes,
                                                           const PredictorReading& network,
                                                           StructureStamp stamp) {
  const std::optional<std::vector<nb::object>>& tensors = network.tensors;
  // A snapshot: the table may change (another thread, a network's death) while this call asks
  // Python questions below, but this copy stays whole for as long as the caller holds its engine.
  if (std::shared_ptr<const EngineCopy> copy = kept_copy(model)) {
    const bool in_place = tensors && still_in_place(*copy, &*tensors, tensors->size());
    if (tensors && (in_place || still_current(*copy, *tensors)) &&
        same_sizes(block_sizes, copy->shape.block_sizes)) {
      // Confirmed afresh: the copy is kept again with what the checks read this time.
      if (kVersionedDicts && in_place)
        keep_copy(model,
                  std::make_shared<const EngineCopy>(EngineCopy{
                      copy->shape, copy->engine, copy->source, copy->tensors, std::move(stamp)}));
      return copy->engine;
    }
  }
  const std::optional<core::PredictorShape> shape = network.shape();
  if (!shape || !same_sizes(block_sizes, shape->block_sizes) || !tensors) return nullptr;
  std::shared_ptr<const core::BlockPredictor> engine = engine_from(*tensors, *shape);
  if (!engine) return nullptr;
  std::vector<float> source = engine_source(*engine);
  std::vector<SourceTensor> sources;
  const auto& shapes = engine->tensor_shapes();
  for (std::size_t i = 0; i < tensors->size(); ++i) {
    const float* address = tensor_memory((*tensors)[i], shapes[i]);
    if (!address) return engine;  // unreadable since the copy: scored from it once, not kept
    sources.push_back(SourceTensor{(*tensors)[i], address});
  }
  keep_copy(model, std::make_shared<const EngineCopy>(EngineCopy{
                       *shape, engine, std::move(source), std::move(sources), std::move(stamp)}));
  return engine;
}

}  // namespace zeptrel::kelvane
