#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/run_loop.hpp"

namespace korvale::platform {

// The queue's sd-event loop and the thread that runs it. `event` belongs to that thread: attach
// buses and sources to it only from work posted to the queue.
struct SerialQueue::Native {
  sd_event* event = nullptr;
  sd_event_source* wakeSource = nullptr;
  int wakeFd = -1;
  std::thread thread;
  // Set before the constructor returns and never changed: 0 while the loop runs, else the errno
  // that kept the loop or its wake source from being made. The thread has then ended already.
  int startError = 0;

  // Work posted but not run yet; the lock is the queue's own, held only to move items.
  std::mutex pendingLock;
  std::vector<std::function<void()>> pending;
};

// Where every queue's wake descriptor comes from: eventfd(2), unless a test stands in one that
// fails. Returns the descriptor, or -1 with errno set.
extern int (*makeQueueWakeFd)();

}  // namespace korvale::platform
