#pragma once

#include <exception>
#include <utility>

namespace korvale::linux {

// Runs the work of one callback that C code (sd-bus, sd-event) calls, and returns what such a
// callback returns for "handled". An exception must not unwind through C frames, and no thread
// may end by one: it stops here, and the event that raised it is dropped, as there is nowhere
// to report it. The state the work left stays as it is: a signal half applied to a cache is
// corrected by the next one about the same object. Only allocation (std::bad_alloc) and the
// standard library's own errors can throw in our callbacks; anything else would be a defect,
// and noexcept ends the process on it rather than letting it out.
template <typename Work>
int guarded(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace korvale::linux
