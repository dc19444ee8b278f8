#pragma once
// How a watched model's batches become rows: the model's input taken from a loader's batch,
// the feature rule of each layer's output, and the default contexts for images and tokens.
#include <nanobind/nanobind.h>

#include <string>

namespace zeptrel::watch {

namespace nb = nanobind;

// A loader's batch holds the model's input: a tuple or list batch (inputs, labels, ...) holds it
// first, anything else (a tensor, a dict of keyword arguments) is the input itself.
nb::object model_input(nb::handle batch);

// Calls the model on its input: a dict as keyword arguments, anything else as the one argument.
nb::object run_model(nb::handle model, nb::handle input);

// The attention mask of a dict input, or None.
nb::object attention_mask(nb::handle input);

// The feature rule for a layer output of `rank` dimensions: "vector" (2), "token_mean" (3),
// "channel_mean" (4 or more). Ranks below 2 have none and raise ValueError naming the layer.
std::string rule_for_rank(std::int64_t rank, nb::handle layer);

// One layer's output as a (batch, width) float32 CPU tensor under its rule.
nb::object layer_features(nb::handle output, const std::string& rule, nb::handle mask,
                          nb::handle layer);

// The model's input embedding table (`get_input_embeddings().weight`, detached), or None when
// the model has no such 2-D float table.
nb::object input_embedding_table(nb::handle model);

// The default context kind for an input: "image"; for token batches "token_embedding" when the
// model has an input embedding table, else "tokens" (hashed token ids). ValueError when there is
// none.
std::string default_context_kind(nb::handle input, nb::handle model);

// The context rows of a batch: the user's function, or the default of `kind` (which may read the
// model's input embeddings), as a C-contiguous float32 NumPy matrix with `rows` rows.
nb::object context_rows(nb::handle context, const std::string& kind, nb::handle input,
                        nb::handle model, std::int64_t rows);

}  // namespace zeptrel::watch
