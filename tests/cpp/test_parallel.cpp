// Thread counts and the row splitter: ranges, threads, errors, and scores split across threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/parallel.hpp"
#include "zeptrel/core/predictor.hpp"
#include "zeptrel/core/scoring.hpp"

using namespace zeptrel::core;
using zeptrel::testing::throws;

namespace {

struct Call {
  std::int64_t begin, end;
  std::thread::id thread;
};

std::vector<Call> calls_of(std::int64_t rows, std::int64_t threads, std::int64_t grain) {
  std::vector<Call> calls;
  std::mutex lock;
  parallel_for_rows(rows, threads, [&](std::int64_t begin, std::int64_t end) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({begin, end, std::this_thread::get_id()});
  }, grain);
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.begin < b.begin; });
  return calls;
}

void ranges_cover_the_rows_once() {
  struct Case {
    std::int64_t rows, threads, grain, expected_calls;
  };
  const Case cases[] = {
      {0, 4, 1, 0},     {1, 4, 1, 1},    {7, 1, 1, 1},     {8, 4, 1, 4},    {10, 4, 1, 4},
      {10, 3, 4, 3},    {9, 4, 4, 3},    {4, 4, 8, 1},     {1000, 7, 16, 7}, {5, 64, 1, 5},
  };
  for (const Case& c : cases) {
    const std::vector<Call> calls = calls_of(c.rows, c.threads, c.grain);
    CHECK(static_cast<std::int64_t>(calls.size()) == c.expected_calls);
    std::int64_t next = 0;
    std::set<std::thread::id> threads;
    bool caller_took_first = calls.empty() || calls.front().thread == std::this_thread::get_id();
    for (const Call& call : calls) {
      CHECK(call.begin == next && call.end > call.begin);
      CHECK(call.begin % c.grain == 0);
      next = call.end;
      threads.insert(call.thread);
    }
    CHECK(next == c.rows);
    CHECK(threads.size() == calls.size());  // every range on a thread of its own
    CHECK(caller_took_first);
  }
}

void the_first_failing_range_is_reported() {
  std::vector<int> ran(4, 0);
  try {
    parallel_for_rows(40, 4, [&](std::int64_t begin, std::int64_t) {
      ran[static_cast<std::size_t>(begin / 10)] = 1;
      if (begin >= 10) throw std::runtime_error("range " + std::to_string(begin / 10));
    });
    CHECK(false);
  } catch (const std::runtime_error& e) {
    CHECK(std::string(e.what()) == "range 1");
  }
  CHECK(ran == std::vector<int>(4, 1));  // the others still finished
}

void bad_requests_are_refused() {
  auto nothing = [](std::int64_t, std::int64_t) {};
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(10, 0, nothing); }));
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(10, -1, nothing); }));
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(10, kMaxThreads + 1, nothing); }));
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(10, 2, nothing, 0); }));
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(-1, 2, nothing); }));
  CHECK(throws<std::invalid_argument>([&] { parallel_for_rows(10, 2, {}); }));

  CHECK(available_cores() >= 1);
  CHECK(resolve_threads(0) == std::min(available_cores(), kMaxThreads));
  CHECK(resolve_threads(1) == 1 && resolve_threads(3) == 3 && resolve_threads(kMaxThreads) == kMaxThreads);
  CHECK(throws<std::invalid_argument>([] { resolve_threads(-1); }));
  CHECK(throws<std::invalid_argument>([] { resolve_threads(kMaxThreads + 1); }));
}

// Scoring split across threads by rows gives the bits one call gives.
void split_scores_match_one_call() {
  const PredictorShape shape{5, {12}, 6, {7, 9}};
  zeptrel::testing::ReferenceNet ref(shape);
  zeptrel::testing::randomise(ref, 8);
  BlockPredictor model(shape);
  ref.copy_to(model);
  const std::int64_t n = 301, z_dim = shape.z_dim();
  const auto x = zeptrel::testing::random_floats(static_cast<std::size_t>(n * shape.input_dim), 3);
  const auto z = zeptrel::testing::random_floats(static_cast<std::size_t>(n * z_dim), 4);
  const std::vector<float> mean(static_cast<std::size_t>(z_dim), 0.2f), scale(static_cast<std::size_t>(z_dim), 1.5f);
  std::vector<double> inv_cov(static_cast<std::size_t>(z_dim * z_dim));
  for (std::int64_t a = 0; a < z_dim; ++a) {
    for (std::int64_t b = 0; b < z_dim; ++b) inv_cov[static_cast<std::size_t>(a * z_dim + b)] = a == b ? 2.0 : 0.1;
  }
  std::vector<double> whole(static_cast<std::size_t>(n));
  score_rows(model, x.data(), z.data(), mean.data(), scale.data(), n, inv_cov.data(), whole.data());
  for (std::int64_t threads : {2, 3, 4}) {
    std::vector<double> split(static_cast<std::size_t>(n), -1.0);
    parallel_for_rows(n, threads, [&](std::int64_t begin, std::int64_t end) {
      score_rows(model, x.data() + begin * shape.input_dim, z.data() + begin * z_dim, mean.data(),
                 scale.data(), end - begin, inv_cov.data(), split.data() + begin);
    }, 8);
    CHECK(std::memcmp(split.data(), whole.data(), whole.size() * sizeof(double)) == 0);
  }
}

}  // namespace

int main() {
  ranges_cover_the_rows_once();
  the_first_failing_range_is_reported();
  bad_requests_are_refused();
  split_scores_match_one_call();
  return zeptrel::testing::report("parallel");
}
