/*
 * A failed CHECK prints its expression to stderr and bumps the shared count without ending the
 * test, so one run can report several failures; report() then turns that count into main's exit
 * code.
 */
#pragma once
// Minimal assertion helpers for the engine's unit tests: each failed check is reported and counted.
#include <cmath>
#include <cstdio>

namespace zeptrel::testing {

inline int& failures() {
  static int count = 0;
  return count;
}

inline void check(bool ok, const char* what, const char* file, int line) {
  if (!ok) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    ++failures();
  }
}

// Relative for large b, absolute near zero: with tol 1e-6, b = 100 allows a gap of 1.01e-4. NaN
// compares false and so fails.
inline bool close(double a, double b, double tol) {
  return std::fabs(a - b) <= tol * (1.0 + std::fabs(b));
}

inline int report(const char* suite) {
  if (failures() == 0) std::printf("%s: all checks passed\n", suite);
  return failures() == 0 ? 0 : 1;
}

}  // namespace zeptrel::testing

#define CHECK(cond) ::zeptrel::testing::check((cond), #cond, __FILE__, __LINE__)
#define CHECK_CLOSE(a, b, tol)                                                                 \
  ::zeptrel::testing::check(::zeptrel::testing::close((a), (b), (tol)), #a " ~ " #b, __FILE__, \
                            __LINE__)
