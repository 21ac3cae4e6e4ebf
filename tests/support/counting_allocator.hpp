#pragma once

// Replaces the global operator new and delete with ones that count allocations, for benchmarks
// that report how many a path makes. Include it in one source file of a program only: it defines
// the replacements. Part of the test support that the unit tests, benchmarks and fuzzers share.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvale::testing {

// Heap allocations made through operator new since the program started.
inline std::atomic<std::size_t> allocationCount{0};

}  // namespace korvale::testing

// Out of line, so the compiler does not pair an inlined malloc/free with a new expression.
[[gnu::noinline]] void* operator new(std::size_t size) {
  korvale::testing::allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
