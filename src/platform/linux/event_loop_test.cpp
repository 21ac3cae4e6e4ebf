#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.hpp"
#include "support/failing_queue_wake.hpp"

namespace korvale::platform {
namespace {

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnNamedThread) {
  SerialQueue queue("korvale.test");
  const std::thread::id poster = std::this_thread::get_id();
  std::vector<int> order;  // touched only on the queue's thread until `done`
  std::promise<std::string> done;
  for (int i = 0; i < 1000; ++i) {
    queue.post([&, i] {
      if (std::this_thread::get_id() == poster) order.push_back(-1);
      order.push_back(i);
    });
  }
  queue.post([&] { done.set_value(currentThreadName()); });
  EXPECT_EQ(done.get_future().get(), "korvale.test");
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

// No exception leaves the queue's thread: throwing work is dropped, and what was posted with it
// and after it still runs.
TEST(SerialQueue, WorkThatThrowsIsDroppedAndTheQueueRunsOn) {
  SerialQueue queue("korvale.test");
  std::vector<int> ran;  // touched only on the queue's thread until `done`
  std::promise<void> done;
  queue.post([&] {
    ran.push_back(1);
    throw std::bad_alloc();
  });
  queue.post([&] { ran.push_back(2); });
  queue.post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, WorkPostedFromSeveralThreadsRunsOneAtATime) {
  SerialQueue queue("korvale.test");
  int running = 0;
  int overlaps = 0;
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        queue.post([&] {
          if (++running != 1) ++overlaps;
          ++total;
          --running;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  std::promise<void> done;
  queue.post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, 2000);
}

TEST(SerialQueue, WorkMayPostMoreWorkThatRunsAfterIt) {
  SerialQueue queue("korvale.test");
  std::vector<std::string> order;
  std::promise<void> done;
  queue.post([&] {
    queue.post([&] {
      order.push_back("inner");
      done.set_value();
    });
    order.push_back("outer");
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

// Without its wake source the loop could never run posted work, nor be told to end: the queue
// says why it did not start, drops what is posted, and goes away without waiting for anything.
TEST(SerialQueue, AQueueWhoseLoopCannotStartSaysSoAndEndsAtOnce) {
  // Shared with the thread below, which outlives the test if the destructor hangs.
  auto gone = std::make_shared<std::promise<int>>();
  auto ran = std::make_shared<bool>(false);
  std::future<int> startError = gone->get_future();
  // Destroyed on a thread of its own: if it waited for its loop, the test fails instead of
  // hanging with it.
  std::thread([gone, ran] {
    std::unique_ptr<SerialQueue> queue;
    {
      testing::FailingQueueWake failing;
      queue = std::make_unique<SerialQueue>("korvale.test");
    }
    const int error = queue->startError();
    queue->post([ran] { *ran = true; });
    queue.reset();
    gone->set_value(error);
  }).detach();
  ASSERT_EQ(startError.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the destructor waited for a loop that never ran";
  EXPECT_EQ(startError.get(), EMFILE);
  EXPECT_FALSE(*ran);

  SerialQueue healthy("korvale.test");
  EXPECT_EQ(healthy.startError(), 0);
}

TEST(UtilityWorker, RunsOnANamedThreadAtLowerPriority) {
  const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  std::promise<std::pair<std::string, int>> seen;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::promise<bool> otherThread;
  runOnUtilityWorker("korvale.wifi", [&] {
    otherThread.set_value(std::this_thread::get_id() != mainThread);
    seen.set_value({currentThreadName(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))});
  });
  EXPECT_TRUE(otherThread.get_future().get());
  const auto [name, nice] = seen.get_future().get();
  EXPECT_EQ(name, "korvale.wifi");
  EXPECT_GT(nice, mainNice);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), mainNice);
}

}  // namespace
}  // namespace korvale::platform
