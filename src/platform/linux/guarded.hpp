#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

namespace korvale::sys {

// Runs the work of one callback that C code (sd-bus, sd-event) calls, and returns what such a
// callback returns for "handled". An exception must not unwind through C frames, and no thread
// may end by one. Running out of memory (std::bad_alloc) is the one failure our callbacks may
// meet that is not a defect: it stops here and the event that raised it is dropped, as there is
// nowhere to report it. The state the work left stays as it is: a signal half applied to a
// cache is corrected by the next one about the same object. Any other exception is a defect,
// and the decoders never throw on what they read. Dropped here, it would drop every event of
// its kind from then on without a word; the process ends on it instead (SIGABRT), with its
// text on standard error.
template <typename Work>
int guarded(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& defect) {
    std::fprintf(stderr, "korvale: defect in a callback: %s\n", defect.what());
    std::abort();
  }
  return 0;
}

}  // namespace korvale::sys
