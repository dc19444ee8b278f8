/*
 * Trains small networks with the engine's Trainer and checks losses, gradients and updated
 * parameters against a float64 reference network or against a second engine run. A typical test
 * randomises a ReferenceNet, copies its weights into a BlockPredictor, hands that model and a Data
 * set to a Trainer, and compares what the trainer leaves in the model or returns. Reference
 * gradients come from finite differences of the loss, so they share no backward code with the
 * engine. Tensors are matched by index, which needs both sides to keep the same state order. The
 * instruction set chosen by set_kernel_isa stays in force after a test's loop, so tests without
 * such a loop run on the last one selected.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/parallel.hpp"
#include "zeptrel/core/predictor.hpp"

using namespace zeptrel::core;
using zeptrel::testing::ReferenceNet;
using zeptrel::testing::throws;
using Sizes = std::vector<std::int64_t>;

namespace {

// Rows lie one after another: x holds n * input_dim floats and z holds n * z_dim. The tests pass
// raw pointers into these vectors to the Trainer and keep the Data alive for as long as the
// trainer.
struct Data {
  std::int64_t n;
  std::vector<float> x, z;
};

// Uses seed for the inputs and seed + 1 for the targets, so callers wanting unrelated sets should
// keep their seeds at least two apart: seeds 5 and 6 would share a random stream.
Data make_data(const PredictorShape& shape, std::int64_t n, std::uint32_t seed) {
  return {n, zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), seed),
          zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.z_dim()), seed + 1)};
}

// Copies the chosen rows, in the order given and with repeats kept, into one dense batch for the
// reference. With width 3 and rows {4, 0} it takes elements 12 to 14, then 0 to 2. Widening float
// to double is exact, so the reference sees the very numbers the engine was given.
std::vector<double> gather(const std::vector<float>& src, std::int64_t width,
                           const std::vector<std::int64_t>& rows) {
  std::vector<double> out;
  for (std::int64_t r : rows)
    out.insert(out.end(), src.begin() + r * width, src.begin() + (r + 1) * width);
  return out;
}

// Central differences of the float64 reference loss, one tensor in state order at a time.
std::vector<std::vector<double>> numeric_gradients(ReferenceNet& ref, const std::vector<double>& x,
                                                   const std::vector<double>& t, std::int64_t m,
                                                   const std::vector<std::vector<float>>& masks) {
  // In double the rounding error of the quotient is around 1e-16 / 1e-6 = 1e-10 for a loss near 1,
  // and the truncation error shrinks with h squared, so both stay far below the tolerances used by
  // the callers.
  const double h = 1e-6;
  std::vector<std::vector<double>> grads;
  for (auto& tensor : ref.tensors) {
    std::vector<double> g(tensor.size());
    for (std::size_t e = 0; e < tensor.size(); ++e) {
      // The saved value is written back afterwards instead of adding h again, since (p + h) - h
      // can round to something other than p and the drift would leak into the next elements'
      // gradients.
      const double keep = tensor[e];
      tensor[e] = keep + h;
      const double up = ref.loss(x, t, m, masks);
      tensor[e] = keep - h;
      const double down = ref.loss(x, t, m, masks);
      tensor[e] = keep;
      g[e] = (up - down) / (2 * h);
    }
    // Two full loss evaluations per parameter make this slow, which is why the tests calling it
    // keep to shapes with very few units.
    grads.push_back(g);
  }
  return grads;
}

// Copies the model's parameters out in state order, so the result stays fixed while training goes
// on and can be compared with == later. get_tensor writes through a bare pointer, so the buffer
// must already hold numel() floats.
std::vector<std::vector<float>> engine_tensors(const BlockPredictor& model) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < model.tensor_count(); ++i) {
    out.emplace_back(static_cast<std::size_t>(model.tensor_shapes()[i].numel()));
    model.get_tensor(i, out.back().data());
  }
  return out;
}

// Pushes some log-variances of the first block past the clamp, so its flat sides are covered.
void saturate_first_block(ReferenceNet& ref) {
  // Skips the weight and bias pairs of the trunk and of the mean heads, then one more weight. With
  // trunk() of 2 and blocks() of 3 this is 2 * 3 + 2 * 3 + 1 = 13.
  const std::size_t lv_bias = 2 * (ref.trunk() + 1) + 2 * ref.blocks() + 1;
  ref.tensors[lv_bias][0] = 6.0;
  // A block of width 1, as in the last gradient case, has no second log-variance, so there the
  // lower side is skipped.
  if (ref.tensors[lv_bias].size() > 1) ref.tensors[lv_bias][1] = -6.0;
}

// Checks the backward pass by itself, with no optimiser step. The engine runs first because it
// draws the dropout masks; the reference is then evaluated with those same masks, without which
// its loss would be a different function.
void gradients_match_finite_differences() {
  struct Case {
    PredictorShape shape;
    double dropout;
  };
  const Case cases[] = {
      {{3, {5, 4}, 3, {2, 1, 3}}, 0.0},
      {{3, {5, 4}, 3, {2, 1, 3}}, 0.3},  // masks drawn once, then held fixed for the reference
      {{3, {5, 4}, 3, {2, 1, 3}}, 1.0},  // everything dropped: only biases downstream learn
      {{4, {}, 3, {3, 2}}, 0.0},
      {{2, {9}, 10, {1}}, 0.5},
  };
  // Row 3 is left out and the order is shuffled, so code that walked the data in storage order
  // instead of following the indices would give a different loss.
  const std::vector<std::int64_t> rows = {4, 0, 5, 2, 2, 1};  // row 2 twice: gradients add up
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    for (const Case& c : cases) {
      ReferenceNet ref(c.shape);
      zeptrel::testing::randomise(ref, 3);
      saturate_first_block(ref);
      BlockPredictor model(c.shape);
      ref.copy_to(model);
      const Data data = make_data(c.shape, 6, 21);
      TrainConfig config;
      config.dropout = c.dropout;
      config.batch_size = 6;
      config.seed = 99;
      Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
      const auto m = static_cast<std::int64_t>(rows.size());
      const float loss = trainer.compute_gradients(rows.data(), m);

      std::vector<std::vector<float>> masks;
      for (std::size_t k = 0; k < c.shape.hidden.size(); ++k) {
        masks.push_back(trainer.dropout_scales(k));
        // Without dropout the engine keeps no mask, so an empty vector stands for that layer;
        // otherwise there is one scale per row and hidden unit, 6 * 5 = 30 for a first layer of
        // width 5.
        CHECK(masks.back().size() ==
              (c.dropout > 0 ? static_cast<std::size_t>(m * c.shape.hidden[k]) : 0u));
      }
      const auto x = gather(data.x, c.shape.input_dim, rows);
      const auto t = gather(data.z, c.shape.z_dim(), rows);
      CHECK_CLOSE(loss, ref.loss(x, t, m, masks), 1e-5);
      const auto numeric = numeric_gradients(ref, x, t, m, masks);
      double worst = 0.0;
      std::size_t worst_tensor = 0;
      for (std::size_t i = 0; i < numeric.size(); ++i) {
        std::vector<float> g(numeric[i].size());
        trainer.get_gradient(i, g.data());
        for (std::size_t e = 0; e < g.size(); ++e) {
          // The 1 in the divisor makes the error absolute for small gradients and relative for
          // large ones. A numeric gradient of 0 is thus allowed to be off by 5e-6, and one of 99
          // by 5e-4, without dividing by zero.
          const double err = std::fabs(g[e] - numeric[i][e]) / (1.0 + std::fabs(numeric[i][e]));
          if (err > worst) {
            worst = err;
            worst_tensor = i;
          }
        }
      }
      if (worst > 5e-6) {
        std::fprintf(stderr, "%s dropout %.1f: gradient of tensor %zu off by %g\n",
                     kernel_isa_name(isa), c.dropout, worst_tensor, worst);
        CHECK(false);
      }
    }
  }
}

// Checks the masks' values, their share of kept units and how they follow from the seed. Both
// hidden layers have 64 units, so their masks have equal length and can differ only in content.
void dropout_masks() {
  const PredictorShape shape{16, {64, 64}, 32, Sizes(13, 5)};
  const Data data = make_data(shape, 64, 5);
  std::vector<std::int64_t> rows(64);
  for (std::int64_t i = 0; i < 64; ++i) rows[static_cast<std::size_t>(i)] = i;
  for (double p : {0.1, 0.5, 0.9}) {
    BlockPredictor model(shape);
    TrainConfig config;
    config.dropout = p;
    config.seed = 1234;
    Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
    trainer.compute_gradients(rows.data(), 64);
    // Held as a copy, because a later pass draws new masks and this one is still needed for the
    // comparisons below.
    const auto first = trainer.dropout_scales(0);
    const auto second = trainer.dropout_scales(1);
    // Kept units are scaled up so that the expected activation is unchanged: p = 0.5 gives 2. The
    // division is done in double and then narrowed, and the check below is for exact equality, so
    // the engine must arrive at the same float. A p of 1 would divide by zero here and is covered
    // by the gradient cases instead.
    const float scale = static_cast<float>(1.0 / (1.0 - p));
    double kept = 0;
    for (float s : first) {
      CHECK(s == 0.0f || s == scale);
      kept += s != 0.0f;
    }
    // The mask has 64 * 64 = 4096 entries, so the kept share has a standard deviation of at most
    // 0.5 / 64, about 0.008; the margin of 0.05 is more than six times that.
    CHECK(std::fabs(kept / static_cast<double>(first.size()) - (1.0 - p)) < 0.05);
    CHECK(first != second);
    trainer.compute_gradients(rows.data(), 64);
    CHECK(trainer.dropout_scales(0) != first);  // fresh masks every pass

    BlockPredictor again(shape);
    Trainer replay(again, config, data.x.data(), data.z.data(), data.n);
    replay.compute_gradients(rows.data(), 64);
    CHECK(replay.dropout_scales(0) == first);  // same seed, same sequence
  }
}

// The whole step (gradients, clipping, AdamW) over several batches against the float64
// reference with its own gradients from finite differences.
void training_steps_match_reference() {
  struct Case {
    const char* name;
    double lr, weight_decay, max_grad_norm;
  };
  const Case cases[] = {
      {"no clipping", 0.01, 0.01, 100.0},
      {"clipping every step", 0.05, 0.0, 0.05},
      {"strong decay", 0.02, 0.5, 5.0},
  };
  const PredictorShape shape{3, {5, 4}, 3, {2, 1, 3}};
  const Data data = make_data(shape, 10, 8);
  const std::vector<std::int64_t> perm = {3, 7, 1, 0, 9, 2, 8, 5, 4, 6};
  const std::int64_t batch = 4;  // batches of 4, 4 and 2
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    for (const Case& c : cases) {
      ReferenceNet ref(shape);
      zeptrel::testing::randomise(ref, 17);
      BlockPredictor model(shape);
      ref.copy_to(model);
      TrainConfig config;
      config.lr = c.lr;
      config.weight_decay = c.weight_decay;
      config.max_grad_norm = c.max_grad_norm;
      config.batch_size = batch;
      Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
      // Ten rows in batches of 4 round up to 3, so the short batch counts. Batch ranges are
      // half-open: 0 to 2 runs the first two batches and 2 to 3 the last.
      CHECK(trainer.batches_per_epoch() == 3);
      // Split across two calls, as the bindings do to look for interrupts.
      Trainer::Progress a = trainer.run_batches(perm.data(), 0, 2);
      Trainer::Progress b = trainer.run_batches(perm.data(), 2, 3);
      CHECK(a.batches == 2 && b.batches == 1 && trainer.steps_taken() == 3);

      // First and second moments, zero at the start and kept across the three steps. The engine
      // has to carry its own from the first run_batches call into the second to match.
      std::vector<std::vector<double>> m1, m2;
      for (const auto& t : ref.tensors) {
        m1.emplace_back(t.size(), 0.0);
        m2.emplace_back(t.size(), 0.0);
      }
      double loss_sum = 0.0;
      // Steps count from 1 because the bias corrections below divide by 1 - beta^step, which is
      // zero at step 0.
      for (std::int64_t step = 1, start = 0; start < data.n; ++step, start += batch) {
        const std::vector<std::int64_t> rows(perm.begin() + start,
                                             perm.begin() + std::min(start + batch, data.n));
        const auto m = static_cast<std::int64_t>(rows.size());
        const auto x = gather(data.x, shape.input_dim, rows);
        const auto t = gather(data.z, shape.z_dim(), rows);
        // Both the loss and the gradients are taken before this step's update. The sum has one
        // term per batch, with no weighting by row count, so the batch of 2 is added just like the
        // batches of 4.
        loss_sum += ref.loss(x, t, m);
        auto g = numeric_gradients(ref, x, t, m, {});
        double sq = 0.0;
        for (const auto& gt : g) {
          for (double v : gt) sq += v * v;
        }
        // One factor for the whole network, from the norm over all tensors together. A norm of 2
        // with a limit of 0.05 scales by about 0.025; a norm under the limit is left alone by the
        // min.
        const double clip = std::min(1.0, c.max_grad_norm / (std::sqrt(sq) + 1e-6));
        // The betas and the 1e-8 are written out here while config leaves its own at their
        // defaults, so changing those defaults in TrainConfig means changing these numbers too.
        const double bc1 = 1.0 - std::pow(0.9, static_cast<double>(step));
        const double bc2 = 1.0 - std::pow(0.999, static_cast<double>(step));
        for (std::size_t i = 0; i < g.size(); ++i) {
          for (std::size_t e = 0; e < g[i].size(); ++e) {
            const double ge = g[i][e] * clip;
            double& p = ref.tensors[i][e];
            // Decay is decoupled: it shrinks the parameter directly and stays out of the moments.
            // It comes before the Adam step, so that step itself is not decayed.
            p *= 1.0 - c.lr * c.weight_decay;
            m1[i][e] = 0.9 * m1[i][e] + 0.1 * ge;
            m2[i][e] = 0.999 * m2[i][e] + 0.001 * ge * ge;
            // At step 1 the corrections cancel the 0.1 and 0.001 above, leaving lr * g / (|g| +
            // 1e-8). The first move is therefore close to lr in size whatever the gradient, as
            // long as it is well above 1e-8.
            p -= c.lr / bc1 * m1[i][e] / (std::sqrt(m2[i][e]) / std::sqrt(bc2) + 1e-8);
          }
        }
      }
      CHECK_CLOSE(a.loss_sum + b.loss_sum, loss_sum, 1e-5);
      const auto got = engine_tensors(model);
      double worst = 0.0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t e = 0; e < got[i].size(); ++e) {
          worst = std::max(worst, std::fabs(got[i][e] - ref.tensors[i][e]));
        }
      }
      if (worst > 1e-6) {
        std::fprintf(stderr, "%s '%s': parameters off by %g after three steps\n",
                     kernel_isa_name(isa), c.name, worst);
        CHECK(false);
      }
    }
  }
}

// Weights, data and row order are the same in each run and only the trainer's seed varies, so the
// difference between seeds 7 and 8 has to come from the trainer's random draws, here the dropout
// masks.
void same_seed_same_training() {
  const PredictorShape shape{5, {12, 7}, 6, {5, 5, 3}};
  const Data data = make_data(shape, 37, 2);
  std::vector<std::int64_t> perm(37);
  // 37 is prime, so stepping by 11 visits each row once: 0, 11, 22, 33, 7 and so on.
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<std::int64_t>((i * 11) % 37);
  auto train = [&](std::uint64_t seed) {
    ReferenceNet ref(shape);
    zeptrel::testing::randomise(ref, 4);
    BlockPredictor model(shape);
    ref.copy_to(model);
    TrainConfig config;
    config.dropout = 0.2;
    config.batch_size = 8;
    config.seed = seed;
    Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
    for (int epoch = 0; epoch < 2; ++epoch)
      trainer.run_batches(perm.data(), 0, trainer.batches_per_epoch());
    return engine_tensors(model);
  };
  const auto first = train(7);
  CHECK(first == train(7));
  CHECK(first != train(8));
}

// Restoring needs an earlier snapshot and is refused as a logic error without one. A restore does
// not use the snapshot up: has_best stays true.
void snapshots() {
  const PredictorShape shape{3, {4}, 2, {2}};
  const Data data = make_data(shape, 9, 3);
  const std::vector<std::int64_t> perm = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  ReferenceNet ref(shape);
  zeptrel::testing::randomise(ref, 6);
  BlockPredictor model(shape);
  ref.copy_to(model);
  TrainConfig config;
  config.batch_size = 4;
  Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
  CHECK(!trainer.has_best());
  CHECK(throws<std::logic_error>([&] { trainer.restore_best(); }));
  trainer.run_batches(perm.data(), 0, 3);
  trainer.snapshot_best();
  const auto best = engine_tensors(model);
  trainer.run_batches(perm.data(), 0, 3);
  // Without this check the restore below could pass by doing nothing.
  CHECK(engine_tensors(model) != best);
  trainer.restore_best();
  CHECK(trainer.has_best() && engine_tensors(model) == best);
}

// Every thread count must give the same bits: the heads are split into tiles of columns, each
// computed and updated whole by one thread, never a sum by threads. Wide heads are split; narrow
// ones run on fewer threads.
void thread_count_changes_no_bit() {
  struct Case {
    const char* name;
    PredictorShape shape;
    double dropout;
    std::int64_t n, batch_size;
    std::int64_t usable_threads;  // what the width is worth splitting into
  };
  const Case cases[] = {
      // 1,040 columns: split up to four ways, blocks straddling the cuts, a short last batch.
      {"wide, uneven blocks", {6, {24, 16}, 12, Sizes{300, 260, 250, 230}}, 0.2, 45, 16, 4},
      {"wide, no trunk", {5, {}, 8, Sizes(8, 128)}, 0.0, 20, 8, 4},
      {"512 columns", {4, {8}, 6, Sizes{200, 312}}, 0.1, 30, 8, 4},
      {"264 columns", {4, {8}, 6, Sizes{100, 164}}, 0.1, 30, 8, 1},
      {"narrow", {3, {5, 4}, 3, {2, 1, 3}}, 0.3, 13, 4, 1},
  };
  struct Run {
    std::vector<double> losses;
    std::vector<std::vector<float>> tensors, gradients;
    // Threads the trainer really ran on, which may be fewer than requested.
    std::int64_t used;
  };
  // The lengths are compared first, so memcmp cannot read past the shorter list.
  auto same_bits = [](const Run& a, const Run& b) {
    // Compared as bits, so even a NaN or a signed zero would have to match.
    return a.losses.size() == b.losses.size() &&
           std::memcmp(a.losses.data(), b.losses.data(), a.losses.size() * sizeof(double)) == 0 &&
           a.tensors == b.tensors && a.gradients == b.gradients;
  };
  // Training has no sum across lanes, so every instruction set with FMA gives the same bits
  // whatever its vector width; the first such set's runs are the ones the others must match.
  std::vector<Run> fma_runs;
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
      const Case& c = cases[ci];
      const Data data = make_data(c.shape, c.n, 31);
      std::vector<std::int64_t> perm(static_cast<std::size_t>(c.n));
      // 7 shares no factor with 45, 20, 30 or 13, so this is a true permutation for each case. A
      // new case whose n is a multiple of 7 would repeat rows.
      for (std::size_t i = 0; i < perm.size(); ++i)
        perm[i] = static_cast<std::int64_t>((i * 7) % perm.size());
      // Shared by the case's runs, which copy from it and never change it, so they start from
      // identical weights.
      ReferenceNet ref(c.shape);
      zeptrel::testing::randomise(ref, 12);
      // One run's first epoch goes batch by batch, as separate calls: a step's update, left to
      // the next step, must be applied at the end of every call all the same.
      auto train = [&](std::int64_t threads, bool batch_by_batch) {
        BlockPredictor model(c.shape);
        ref.copy_to(model);
        TrainConfig config;
        config.dropout = c.dropout;
        config.batch_size = c.batch_size;
        config.seed = 5;
        config.threads = threads;
        Trainer trainer(model, config, data.x.data(), data.z.data(), data.n);
        Run run;
        for (int epoch = 0; epoch < 3; ++epoch) {
          double loss_sum = 0.0;
          const std::int64_t batches = trainer.batches_per_epoch();
          // With 45 rows in batches of 16, stepping by 1 makes the calls 0 to 1, 1 to 2 and 2 to
          // 3, where other epochs make one call 0 to 3.
          const std::int64_t step = epoch == 0 && batch_by_batch ? 1 : batches;
          for (std::int64_t b = 0; b < batches; b += step)
            loss_sum += trainer.run_batches(perm.data(), b, std::min(batches, b + step)).loss_sum;
          run.losses.push_back(loss_sum);
        }
        // An extra pass after training exposes the gradients, which are compared as well as the
        // weights. Its loss becomes the fourth entry, after the three epoch sums.
        run.losses.push_back(trainer.compute_gradients(perm.data(), std::min(c.n, c.batch_size)));
        run.tensors = engine_tensors(model);
        for (std::size_t i = 0; i < model.tensor_count(); ++i) {
          run.gradients.emplace_back(static_cast<std::size_t>(model.tensor_shapes()[i].numel()));
          trainer.get_gradient(i, run.gradients.back().data());
        }
        run.used = trainer.threads_used();
        return run;
      };
      const Run one = train(1, false);
      CHECK(one.used == 1);
      if (isa != KernelIsa::baseline) {
        // While the first FMA set runs, each case appends its result, so entry ci belongs to case
        // ci. Once the list is full, later sets compare. Checking the single-thread run is enough,
        // since the runs on more threads are compared with it below.
        if (fma_runs.size() < std::size(cases)) {
          fma_runs.push_back(one);
        } else if (!same_bits(one, fma_runs[ci])) {
          std::fprintf(stderr, "%s '%s': trains differently from the other FMA instruction set\n",
                       kernel_isa_name(isa), c.name);
          CHECK(false);
        }
      }
      for (std::int64_t threads : {2, 3, 4}) {
        const Run many = train(threads, threads == 3);
        // Asking for 4 threads on the 512-column case gives 4 on a machine with at least four
        // cores but 2 on one with two; the 264-column case stays at 1 on either.
        CHECK(many.used == std::min({threads, c.usable_threads, available_cores()}));
        if (!same_bits(many, one)) {
          std::fprintf(stderr, "%s '%s': %lld threads train differently from one\n",
                       kernel_isa_name(isa), c.name, static_cast<long long>(threads));
          CHECK(false);
        }
      }
    }
  }
}

// Checks which arguments are refused, with which exception, and that a refused run leaves the
// model untouched.
void bad_arguments_are_refused() {
  const PredictorShape shape{3, {4}, 2, {2}};
  const Data data = make_data(shape, 10, 3);
  BlockPredictor model(shape);

  struct ConfigCase {
    const char* name;
    TrainConfig config;
  };
  std::vector<ConfigCase> configs;
  // Starts from a default config and edits one field, so a refusal can only be due to that field.
  // The defaults themselves are shown to be accepted by the trainers built further down.
  auto add = [&](const char* name, auto edit) {
    TrainConfig c;
    edit(c);
    configs.push_back({name, c});
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  add("negative lr", [](TrainConfig& c) { c.lr = -1e-3; });
  // NaN needs its own cases because a plain test such as lr < 0 is false for it and would let it
  // through.
  add("NaN lr", [&](TrainConfig& c) { c.lr = nan; });
  add("negative weight decay", [](TrainConfig& c) { c.weight_decay = -0.1; });
  add("dropout above 1", [](TrainConfig& c) { c.dropout = 1.5; });
  add("negative dropout", [](TrainConfig& c) { c.dropout = -0.1; });
  add("NaN dropout", [&](TrainConfig& c) { c.dropout = nan; });
  add("batch size 0", [](TrainConfig& c) { c.batch_size = 0; });
  add("max_grad_norm 0", [](TrainConfig& c) { c.max_grad_norm = 0.0; });
  add("beta1 of 1", [](TrainConfig& c) { c.beta1 = 1.0; });
  add("negative beta2", [](TrainConfig& c) { c.beta2 = -0.5; });
  add("negative eps", [](TrainConfig& c) { c.eps = -1e-8; });
  add("no threads", [](TrainConfig& c) { c.threads = 0; });
  add("negative threads", [](TrainConfig& c) { c.threads = -2; });
  add("too many threads", [](TrainConfig& c) { c.threads = kMaxThreads + 1; });
  for (const ConfigCase& c : configs) {
    if (!throws<std::invalid_argument>(
            [&] { Trainer t(model, c.config, data.x.data(), data.z.data(), data.n); })) {
      std::fprintf(stderr, "config case '%s' was accepted\n", c.name);
      CHECK(false);
    }
  }
  const TrainConfig ok;
  CHECK(throws<std::invalid_argument>(
      [&] { Trainer t(model, ok, data.x.data(), data.z.data(), -1); }));
  CHECK(
      throws<std::invalid_argument>([&] { Trainer t(model, ok, nullptr, data.z.data(), data.n); }));
  // Null data is accepted when there are no rows, and a null permutation when the batch range is
  // empty.
  Trainer empty(model, ok, nullptr, nullptr, 0);
  CHECK(empty.batches_per_epoch() == 0);
  CHECK(empty.run_batches(nullptr, 0, 0).batches == 0);

  TrainConfig small;
  small.batch_size = 4;
  Trainer trainer(model, small, data.x.data(), data.z.data(), data.n);
  CHECK(trainer.batches_per_epoch() == 3);
  const auto before = engine_tensors(model);
  struct RunCase {
    const char* name;
    std::vector<std::int64_t> perm;
    std::int64_t first, last;
  };
  const std::vector<std::int64_t> good = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const RunCase runs[] = {
      {"negative first batch", good, -1, 1},
      {"past the last batch", good, 0, 4},
      {"first after last", good, 2, 1},
      {"entry equal to n in the last batch", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, 0, 3},
      {"negative entry", {0, 1, 2, 3, -4, 5, 6, 7, 8, 9}, 1, 2},
  };
  for (const RunCase& r : runs) {
    if (!throws<std::invalid_argument>(
            [&] { trainer.run_batches(r.perm.data(), r.first, r.last); })) {
      std::fprintf(stderr, "run_batches case '%s' was accepted\n", r.name);
      CHECK(false);
    }
  }
  CHECK(throws<std::invalid_argument>([&] { trainer.run_batches(nullptr, 0, 1); }));
  CHECK(engine_tensors(model) == before && trainer.steps_taken() == 0);
  // A bad entry outside the requested batches is not looked at.
  const std::vector<std::int64_t> bad_tail = {0, 1, 2, 3, 4, 5, 6, 7, 8, 99};
  // Batches 0 and 1 read positions 0 to 7, so the 99 at position 9 is out of reach. This call does
  // train, so it has to come after the check that no step was taken.
  CHECK(trainer.run_batches(bad_tail.data(), 0, 2).batches == 2);

  const std::int64_t rows[] = {0, 1};
  // 5 exceeds the batch size of 4, and rows has just two entries, so the count must be refused
  // before any row index is read.
  CHECK(throws<std::invalid_argument>([&] { trainer.compute_gradients(rows, 5); }));
  CHECK(throws<std::invalid_argument>([&] { trainer.compute_gradients(rows, 0); }));
  // The shape has a single hidden layer, so index 0 is the last valid one; likewise tensor_count()
  // is one past the last tensor. Bad indices raise out_of_range, unlike the bad counts above.
  CHECK(throws<std::out_of_range>([&] { trainer.dropout_scales(1); }));
  float g = 0.0f;
  CHECK(throws<std::out_of_range>([&] { trainer.get_gradient(model.tensor_count(), &g); }));
}

}  // namespace

int main() {
  gradients_match_finite_differences();
  dropout_masks();
  training_steps_match_reference();
  same_seed_same_training();
  snapshots();
  thread_count_changes_no_bit();
  bad_arguments_are_refused();
  return zeptrel::testing::report("training");
}
