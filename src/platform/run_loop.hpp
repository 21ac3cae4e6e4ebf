#pragma once

#include <functional>
#include <memory>
#include <string>

namespace korvale::platform {

// Runs the calling thread's event loop for good; the main thread's callbacks are delivered here.
// Returns only if the loop itself fails.
void runMainLoop();

// A thread named by `label` running its own event loop: posted work runs there one item at a time,
// in the order posted. Lives for the life of the process once created.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Thread-safe; the work runs on the queue's thread after everything posted before it.
  void post(std::function<void()> work);
  // 0 when the queue runs; else the errno that kept its loop from starting (no file descriptor
  // or memory left for it). Such a queue has no thread and drops what is posted: its owner
  // must report that there is nothing behind it.
  int startError() const;

  // The Linux side's view of the queue (its sd-event loop); defined in platform/linux/.
  struct Native;
  Native& native();

 private:
  std::unique_ptr<Native> native_;
};

// Runs `work` on a new detached thread named `name` at a lowered scheduling priority; the work
// may occupy it for good.
void runOnUtilityWorker(const std::string& name, std::function<void()> work);

}  // namespace korvale::platform
