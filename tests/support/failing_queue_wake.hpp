#pragma once

#include <cerrno>

#include "platform/linux/event_loop.hpp"

namespace korvale::testing {

// While it lives, every new SerialQueue's wake descriptor fails as eventfd does when the process
// has no descriptor left (EMFILE); everything else about the queue is as usual.
class FailingQueueWake {
 public:
  FailingQueueWake() : saved_(platform::makeQueueWakeFd) {
    platform::makeQueueWakeFd = [] {
      errno = EMFILE;
      return -1;
    };
  }
  ~FailingQueueWake() { platform::makeQueueWakeFd = saved_; }
  FailingQueueWake(const FailingQueueWake&) = delete;
  FailingQueueWake& operator=(const FailingQueueWake&) = delete;

 private:
  int (*saved_)();
};

}  // namespace korvale::testing
