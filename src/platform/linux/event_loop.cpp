#include "platform/linux/event_loop.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>

#include "platform/linux/guarded.hpp"

namespace korvale::platform {

int (*makeQueueWakeFd)() = [] { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); };

namespace {

constexpr int kUtilityNice = 10;

void nameThisThread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

int runPosted(sd_event_source*, int fd, uint32_t, void* userdata) noexcept {
  auto* native = static_cast<SerialQueue::Native*>(userdata);
  uint64_t count = 0;
  [[maybe_unused]] ssize_t ignored = read(fd, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> hold(native->pendingLock);
    batch.swap(native->pending);
  }
  // Each item on its own: one that runs out of memory is dropped, and the rest of the batch
  // still runs.
  for (auto& work : batch) sys::guarded(work);
  return 0;
}

}  // namespace

void runMainLoop() {
  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0) return;
  sd_event_loop(event);
  sd_event_unref(event);
}

SerialQueue::SerialQueue(std::string label) : native_(std::make_unique<Native>()) {
  Native* native = native_.get();
  native->wakeFd = makeQueueWakeFd();
  const int wakeError = native->wakeFd < 0 ? errno : 0;
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  native->thread = std::thread([native, wakeError, &started, name = std::move(label)] {
    nameThisThread(name);
    // Without its loop or its wake source nothing posted could ever run, and nothing could ever
    // end the loop either: the thread ends at once instead, and the owner hears why.
    int r = wakeError != 0 ? -wakeError : sd_event_new(&native->event);
    if (r >= 0)
      r = sd_event_add_io(native->event, &native->wakeSource, native->wakeFd, EPOLLIN, runPosted,
                          native);
    native->startError = r < 0 ? -r : 0;
    started.set_value();
    if (native->startError == 0) sd_event_loop(native->event);
  });
  ready.wait();
}

SerialQueue::~SerialQueue() {
  Native* native = native_.get();
  if (native->startError == 0) post([native] { sd_event_exit(native->event, 0); });
  if (native->thread.joinable()) native->thread.join();
  sd_event_source_disable_unref(native->wakeSource);
  sd_event_unref(native->event);
  if (native->wakeFd >= 0) close(native->wakeFd);
}

int SerialQueue::startError() const {
  return native_->startError;
}

void SerialQueue::post(std::function<void()> work) {
  if (native_->startError != 0) return;  // nothing would ever run it
  {
    std::lock_guard<std::mutex> hold(native_->pendingLock);
    native_->pending.push_back(std::move(work));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(native_->wakeFd, &one, sizeof one);
}

SerialQueue::Native& SerialQueue::native() {
  return *native_;
}

void runOnUtilityWorker(const std::string& name, std::function<void()> work) {
  std::thread([name, work = std::move(work)] {
    nameThisThread(name);
    // Per-thread niceness on Linux: this worker yields to the rest of the process.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kUtilityNice);
    work();
  }).detach();
}

}  // namespace korvale::platform
