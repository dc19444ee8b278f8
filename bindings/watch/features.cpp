// Feature rules for layer outputs and the default contexts, computed by PyTorch on the
// batch's own device; only the finished rows come back to the CPU.
#include "features.hpp"

#include <cstdint>

#include <nanobind/stl/string.h>

#include "host/host_args.hpp"
#include "host/py_objects.hpp"

namespace zeptrel::watch {

using namespace nb::literals;

namespace {

// Changing the side changes the context width: three channels give 3 * 4 * 4 = 48 thumbnail
// columns, plus the mean and the spread, 50 in all.
constexpr std::int64_t kThumbnailSide = 4;  // image context: a 4x4 thumbnail per channel
// The token context has one column more than this, 65, because the log of the token count follows
// the shares.
constexpr std::int64_t kTokenBuckets = 64;  // token context: hashed bag of token ids
// Knuth's multiplicative hash spreads neighbouring token ids over the buckets; ids stay far
// below 2^31, so the product fits in int64.
constexpr std::int64_t kTokenHash = 2654435761LL;
// 2^32, so that the remainder keeps the low 32 bits of the product.
constexpr std::int64_t kHashModulus = 4294967296LL;

nb::module_ torch() { return nb::module_::import_("torch"); }

// Tensor subclasses such as Parameter count as tensors. A negative result means that the check
// itself raised, and the error has to be passed on instead of being read as "not a tensor".
bool is_tensor(nb::handle value) {
  const int result = PyObject_IsInstance(value.ptr(), torch().attr("Tensor").ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

std::int64_t dim(nb::handle tensor) { return nb::cast<std::int64_t>(tensor.attr("dim")()); }

std::int64_t size(nb::handle tensor, int axis) {
  return nb::cast<std::int64_t>(tensor.attr("shape")[axis]);
}

// Detaching comes first so that the copy carries no autograd history; context_rows calls numpy()
// on the result, which PyTorch refuses for a tensor that requires grad or lives on another device.
nb::object to_float32_cpu(nb::handle tensor) {
  return tensor.attr("detach")().attr("to")("cpu", torch().attr("float32"));
}

// Expects (batch, channels, height, width). For a 3 x 224 x 224 image each thumbnail cell averages
// 56 x 56 pixels of one channel, while the mean and the spread are taken over all channels
// together, one number each per image.
nb::object image_context(nb::handle input) {
  nb::module_ t = torch();
  nb::object images = input.attr("detach")().attr("float")();
  nb::object thumbnail = t.attr("nn")
                             .attr("functional")
                             .attr("adaptive_avg_pool2d")(images, kThumbnailSide)
                             .attr("flatten")(1);
  nb::object pixels = images.attr("flatten")(1);
  nb::object mean = pixels.attr("mean")(1, "keepdim"_a = true);
  nb::object spread = pixels.attr("std")(1, "keepdim"_a = true);
  return t.attr("cat")(nb::make_tuple(thumbnail, mean, spread), 1);
}

// Weights of the real tokens: the attention mask, or every token when there is none.
nb::object token_weights(nb::handle input) {
  nb::module_ t = torch();
  nb::object ids = input["input_ids"];
  nb::object mask = attention_mask(input);
  return mask.is_none() ? t.attr("ones_like")(ids, "dtype"_a = t.attr("float32"))
                        : mask.attr("to")(ids.attr("device"), t.attr("float32"));
}

// Share of each hashed token bucket among the real tokens, then the log of the token count.
nb::object hashed_token_context(nb::handle input) {
  nb::module_ t = torch();
  nb::object ids = input["input_ids"];
  nb::object weights = token_weights(input);
  // The ids are widened to int64 before the multiplication, which would overflow 32 bits. Id 1
  // gives 2654435761, whose remainder by 64 is 49; id 2 lands in bucket 34 and id 3 in bucket 19.
  // The remainders are never negative, so each is a valid index for the scatter below.
  nb::object buckets = ids.attr("long")()
                           .attr("mul")(kTokenHash)
                           .attr("remainder")(kHashModulus)
                           .attr("remainder")(kTokenBuckets);
  // Each token adds its weight to its bucket in its own row, so padding, with weight 0, adds
  // nothing.
  nb::object counts = t.attr("zeros")(size(ids, 0), kTokenBuckets, "device"_a = ids.attr("device"))
                          .attr("scatter_add_")(1, buckets, weights);
  nb::object lengths = weights.attr("sum")(1, "keepdim"_a = true);
  // The clamp keeps a row without real tokens at zeros instead of 0 / 0. Ids 1, 1, 2 and one
  // masked token give 2/3 in bucket 49, 1/3 in bucket 34 and log(4), about 1.386, in the last
  // column.
  nb::object shares = counts.attr("div")(lengths.attr("clamp_min")(1.0));
  return t.attr("cat")(nb::make_tuple(shares, lengths.attr("log1p")()), 1);
}

// The mean of the model's own input embeddings over the real tokens, then the log of the token
// count: what the tokens mean before the network mixes them, so that the monitor can tell
// whether the layers' outputs fit the words that went in.
nb::object embedding_token_context(nb::handle input, nb::handle model) {
  nb::module_ t = torch();
  nb::object table = input_embedding_table(model);
  // Hashed tokens cannot stand in here: they give 65 columns, while this context has the embedding
  // width plus one.
  if (table.is_none())
    host::raise(PyExc_ValueError,
                "ModelWatch: this watch's context is the model's input embeddings, but the model "
                "has no input embedding table (get_input_embeddings() with a 2-D weight)");
  nb::object ids = input["input_ids"].attr("to")(table.attr("device")).attr("long")();
  // The added last axis makes the weights (batch, tokens, 1), so one weight multiplies a token's
  // whole embedding and the sum over tokens has shape (batch, 1) without keepdim.
  nb::object weights = token_weights(input).attr("to")(table.attr("device")).attr("unsqueeze")(2);
  nb::object embedded =
      t.attr("nn").attr("functional").attr("embedding")(ids, table).attr("float")();
  nb::object lengths = weights.attr("sum")(1);
  nb::object means =
      embedded.attr("mul")(weights).attr("sum")(1).attr("div")(lengths.attr("clamp_min")(1.0));
  return t.attr("cat")(nb::make_tuple(means, lengths.attr("log1p")()), 1);
}

}  // namespace

nb::object model_input(nb::handle batch) {
  if (PyTuple_Check(batch.ptr()) || PyList_Check(batch.ptr())) {
    if (nb::len(batch) == 0)
      host::raise(PyExc_ValueError, "ModelWatch: an empty %.200s batch holds no model input",
                  Py_TYPE(batch.ptr())->tp_name);
    return batch[0];
  }
  return nb::borrow(batch);
}

nb::object run_model(nb::handle model, nb::handle input) {
  if (PyDict_Check(input.ptr())) {
    nb::dict kwargs;
    // A shallow copy: the call gets its own plain dict, even when the batch is a dict subclass,
    // but the tensors in it are shared with the batch.
    if (PyDict_Merge(kwargs.ptr(), input.ptr(), 1) < 0) throw nb::python_error();
    PyObject* result = PyObject_Call(model.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
  }
  return model(input);
}

// Gives None for an input that is no dict, a missing key or a stored None, which callers read as
// "every token is real". A mask of the wrong shape raises instead of being ignored.
nb::object attention_mask(nb::handle input) {
  if (!PyDict_Check(input.ptr())) return nb::none();
  PyObject* mask = PyDict_GetItemString(input.ptr(), "attention_mask");  // borrowed
  if (!mask || mask == Py_None) return nb::none();
  if (!is_tensor(mask) || dim(mask) != 2)
    host::raise(PyExc_ValueError,
                "ModelWatch: the batch's attention_mask must be a (batch, tokens) tensor, got %R",
                mask);
  return nb::borrow(mask);
}

std::string rule_for_rank(std::int64_t rank, nb::handle layer) {
  if (rank == 2) return "vector";
  if (rank == 3) return "token_mean";
  if (rank >= 4) return "channel_mean";
  host::raise(PyExc_ValueError,
              "ModelWatch: layer %R returned a tensor of %lld dimension(s); a watched layer needs "
              "(batch, width) or more",
              layer.ptr(), static_cast<long long>(rank));
}

nb::object layer_features(nb::handle output, const std::string& rule, nb::handle mask,
                          nb::handle layer) {
  if (!is_tensor(output))
    host::raise(PyExc_ValueError, "ModelWatch: layer %R produced no tensor output", layer.ptr());
  // The rank must still select the rule recorded for this layer; otherwise the axes reduced below
  // would mean something else than they did when the rule was recorded.
  if (rule_for_rank(dim(output), layer) != rule)
    host::raise(PyExc_ValueError,
                "ModelWatch: layer %R returned a tensor of shape %R, which its recorded rule '%s' "
                "does not read",
                layer.ptr(), output.attr("shape").ptr(), rule.c_str());
  nb::object values = output.attr("detach")().attr("float")();
  nb::object features;
  if (rule == "vector") {
    features = values;
  } else if (rule == "channel_mean") {
    // Everything after the channel axis is flattened and averaged: (8, 64, 7, 7) becomes (8, 64,
    // 49) and then (8, 64).
    features = values.attr("flatten")(2).attr("mean")(2);
  } else {
    // The mask is used only if it matches the output in both batch and tokens. A layer that
    // shortens 128 tokens to 64 no longer lines up with a 128-token mask and gets the plain mean.
    const bool masked =
        !mask.is_none() && size(mask, 0) == size(values, 0) && size(mask, 1) == size(values, 1);
    if (masked) {
      nb::object weights =
          mask.attr("to")(values.attr("device"), values.attr("dtype")).attr("unsqueeze")(2);
      // Divides by the number of real tokens, held at 1 or more so that a fully masked row gives
      // zeros and not NaN.
      features = values.attr("mul")(weights).attr("sum")(1).attr("div")(
          weights.attr("sum")(1).attr("clamp_min")(1.0));
    } else {
      features = values.attr("mean")(1);
    }
  }
  return to_float32_cpu(features);
}

nb::object input_embedding_table(nb::handle model) {
  // Asked with lookups that pass on only AttributeError: a module's __getattr__ is Python code,
  // and a Ctrl-C raised there must reach the caller.
  nb::object get_input_embeddings = host::optional_attr(model, "get_input_embeddings");
  if (get_input_embeddings.is_none()) return nb::none();
  nb::object embeddings;
  try {
    embeddings = get_input_embeddings();
  } catch (nb::python_error& error) {
    // Models that declare the method but keep no table raise NotImplementedError.
    if (!error.matches(PyExc_NotImplementedError)) throw;
    return nb::none();
  }
  if (embeddings.is_none()) return nb::none();
  nb::object weight = host::optional_attr(embeddings, "weight");
  // is_tensor comes first because dim and is_floating_point exist only on tensors; an embedding
  // object without a weight ends here too.
  if (!is_tensor(weight) || dim(weight) != 2 || !nb::cast<bool>(weight.attr("is_floating_point")()))
    return nb::none();
  // Detaching shares the table's memory, so nothing is copied and no gradient can flow back into
  // the model.
  return weight.attr("detach")();
}

std::string default_context_kind(nb::handle input, nb::handle model) {
  // Integer images, such as uint8 pixels, do not match and end in the error below.
  if (is_tensor(input) && dim(input) == 4 && nb::cast<bool>(input.attr("is_floating_point")()))
    return "image";
  if (PyDict_Check(input.ptr())) {
    PyObject* ids = PyDict_GetItemString(input.ptr(), "input_ids");  // borrowed
    if (ids && is_tensor(ids) && dim(ids) == 2 &&
        !nb::cast<bool>(nb::handle(ids).attr("is_floating_point")()))
      return input_embedding_table(model).is_none() ? "tokens" : "token_embedding";
  }
  host::raise(PyExc_ValueError,
              "ModelWatch: no default context for this input (defaults exist for float image "
              "batches (batch, channels, height, width) and dict batches with integer "
              "'input_ids' (batch, tokens)); pass context=, a function from the model's input to "
              "a (batch, features) array");
}

// A given context function wins over kind. Without one, any kind other than "image" and
// "token_embedding" is treated as hashed tokens.
nb::object context_rows(nb::handle context, const std::string& kind, nb::handle input,
                        nb::handle model, std::int64_t rows) {
  nb::object raw;
  if (!context.is_none())
    raw = context(input);
  else if (kind == "image")
    raw = image_context(input);
  else if (kind == "token_embedding")
    raw = embedding_token_context(input, model);
  else
    raw = hashed_token_context(input);
  // A context function may return a tensor on any device or anything NumPy can convert; tensors
  // take the detour over the CPU because NumPy cannot read device memory.
  if (is_tensor(raw)) raw = to_float32_cpu(raw).attr("numpy")();
  nb::module_ np = nb::module_::import_("numpy");
  nb::object matrix = np.attr("ascontiguousarray")(raw, "dtype"_a = np.attr("float32"));
  const std::int64_t ndim = nb::cast<std::int64_t>(matrix.attr("ndim"));
  // The row count ties each context row to one sample, so a function that returns a single summary
  // row for a batch of 32 is refused.
  if (ndim != 2 || nb::cast<std::int64_t>(matrix.attr("shape")[0]) != rows)
    host::raise(PyExc_ValueError,
                "ModelWatch: the context of a batch of %lld samples must be a (%lld, features) "
                "matrix, got shape %R",
                static_cast<long long>(rows), static_cast<long long>(rows),
                matrix.attr("shape").ptr());
  return matrix;
}

}  // namespace zeptrel::watch
