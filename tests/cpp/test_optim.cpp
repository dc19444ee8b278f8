#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "reference_net.hpp"
#include "zeptrel/core/kernel_isa.hpp"
#include "zeptrel/core/optim.hpp"

using namespace zeptrel::core;
using zeptrel::testing::throws;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

void clipping() {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    double max_norm;
    float total;
    std::vector<float> a_after, b_after;  // NaN means "must be NaN"
  };
  // Norms 5 and 12 give a total of 13; 6.5 / (13 + 1e-6) halves everything (just under).
  const float half = 0.49999997f;
  const Case cases[] = {
      {"clips to max_norm", {3, 4}, {12}, 6.5, 13.0f, {3 * half, 4 * half}, {12 * half}},
      {"below max_norm still multiplies by exactly 1", {3, 4}, {12}, 100.0, 13.0f, {3, 4}, {12}},
      {"NaN gradient poisons all", {kNaN, 1}, {2}, 5.0, kNaN, {kNaN, kNaN}, {kNaN}},
      {"infinite norm zeroes the finite ones", {kInf, 1}, {2}, 5.0, kInf, {kNaN, 0}, {0}},
      {"squares overflowing float32 make the norm infinite",
       {3e19f, 0},
       {1},
       5.0,
       kInf,
       {0, 0},
       {0}},
  };
  auto same = [](float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    return got == want || std::fabs(got - want) <= 1e-7f * std::fabs(want);
  };
  for (const Case& c : cases) {
    std::vector<float> a = c.a, b = c.b;
    float* grads[] = {a.data(), b.data()};
    const std::size_t sizes[] = {a.size(), b.size()};
    const float total = clip_grad_norm(grads, sizes, 2, c.max_norm);
    bool ok = same(total, c.total);
    for (std::size_t i = 0; i < a.size(); ++i) ok = ok && same(a[i], c.a_after[i]);
    for (std::size_t i = 0; i < b.size(); ++i) ok = ok && same(b[i], c.b_after[i]);
    if (!ok) {
      std::fprintf(stderr, "clip case '%s': total %g, a = [%g, %g], b = [%g]\n", c.name, total,
                   a[0], a[1], b[0]);
      CHECK(false);
    }
  }
  CHECK(clip_coefficient(0.0f, 5.0) == 1.0f);
  CHECK(std::isnan(clip_coefficient(kNaN, 5.0)));
}

void adamw() {
  // Two updates at lr 0.1, weight decay 0.1, worked through by hand in double:
  //   step 1, g = 0.5:  p = 0.99 - 1 * 0.05 / (0.5 + 1e-8)                     = 0.890000002
  //   step 2, g = -0.25: m = 0.02, v = 0.00031225, step size = 0.1 / 0.19,
  //                      p = 0.8811000020 - 0.5263158 * 0.02 / (0.395225.. + 1e-8) = 0.8544662987
  // The other lanes: a tiny gradient (Adam normalises it to a full step) and a zero gradient
  // (only the decay acts).
  const std::vector<float> g1 = {0.5f, -1e-3f, 0.0f}, g2 = {-0.25f, 2.0f, 0.0f};
  const double after1[] = {0.8900000019999998, -1.88000099999, 0.495};
  const double after2[] = {0.8544662986878462, -1.9355811763756967, 0.49005};
  AdamWSettings s;
  s.lr = 0.1;
  s.weight_decay = 0.1;
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    // The same three lanes repeated, so both the vector body and the tail see each of them.
    const std::size_t n = 3 * 7;
    std::vector<float> p(n), m(n, 0.0f), v(n, 0.0f), grad1(n), grad2(n);
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = std::vector<float>{1.0f, -2.0f, 0.5f}[i % 3];
      // Passed doubled with grad_scale 0.5, which must be exactly the same update.
      grad1[i] = 2.0f * g1[i % 3];
      grad2[i] = g2[i % 3];
    }
    adamw_update(p.data(), grad1.data(), m.data(), v.data(), n, 1, s, 0.5f);
    for (std::size_t i = 0; i < n; ++i) CHECK_CLOSE(p[i], after1[i % 3], 1e-6);
    CHECK(grad1[0] == 1.0f);  // the gradient buffer is left alone
    CHECK_CLOSE(m[0], 0.05, 1e-6);
    CHECK_CLOSE(v[0], 0.00025, 1e-6);
    adamw_update(p.data(), grad2.data(), m.data(), v.data(), n, 2, s);
    for (std::size_t i = 0; i < n; ++i) {
      CHECK_CLOSE(p[i], after2[i % 3], 1e-6);
      CHECK(p[i] == p[i % 3]);  // lanes and tail do identical arithmetic
    }
  }
  float x = 1.0f;
  AdamWSettings bad = s;
  bad.beta2 = 1.0;
  CHECK(throws<std::invalid_argument>([&] { adamw_update(&x, &x, &x, &x, 1, 1, bad); }));
  CHECK(throws<std::invalid_argument>([&] { adamw_update(&x, &x, &x, &x, 1, 0, s); }));
  CHECK(throws<std::invalid_argument>([&] { adamw_update(nullptr, &x, &x, &x, 1, 1, s); }));
}

void instruction_set_selection() {
  for (KernelIsa isa : zeptrel::testing::supported_isas()) {
    set_kernel_isa(isa);
    CHECK(kernel_isa() == isa);
  }
  CHECK(throws<std::invalid_argument>([] { set_kernel_isa(static_cast<KernelIsa>(7)); }));
}

}  // namespace

int main() {
  instruction_set_selection();
  clipping();
  adamw();
  return zeptrel::testing::report("optim");
}
