// Independent tasks that run side by side on a pool of threads while their
// caller takes their outcomes one by one in an order of its own, so that the
// work gives what running it step by step in that order would give: the same
// outcomes, and the same first error. The one place where order and errors
// are kept for the work that runs side by side: the precise pass (the frames
// of its whole-video scan, the frames it takes again, its SIFT-hit checks and
// its fine re-scan windows) and the media extraction's steps (run_tasks).
//
// How order and errors are kept:
// - Every task has a place in the caller's order. A free thread starts the
//   queued task of the earliest place, so the work runs roughly in the order
//   in which its outcomes are taken; tasks queued to start ahead (steps that
//   later work waits on, such as a decoding whose frames become tasks) go
//   before the others of their stage (the first element of the place).
// - The caller takes outcomes with take(), in the order of their places. An
//   outcome is what the task left where the caller reads it (take() gives
//   the happens-before), or the error that escaped the task, which take()
//   rethrows.
// - An error that escapes a task is fatal at its place: from then on no task
//   at a later place starts. Tasks at earlier places go on, since one of them
//   may fail first in the caller's order. A task whose error may or may not
//   end the work (the caller decides in its turn, from the outcomes before
//   it) keeps that error in its outcome instead, and the caller throws it
//   when it judges it fatal.
// - When the caller leaves the scope of the OrderedTasks, by returning or by
//   throwing the first fatal outcome, the destructor starts no further task
//   and waits for the running ones: every task that started has ended before
//   the scope is left, and work past the first fatal outcome is discarded.
//
// Tasks may queue further tasks (a step that depends on another is queued by
// it when it is done) but never take outcomes. Objects that the tasks use must
// outlive the OrderedTasks (declare them before it).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace veltrano::util {

// A task's place in its caller's order: compared element by element, so
// {stage, item, part, step} orders stages, then items, and so on.
using TaskPlace = std::array<std::size_t, 4>;

class OrderedTasks {
 public:
  class Task;
  using Handle = std::shared_ptr<Task>;

  // `threads` threads run the tasks: threads - 1 of a pool, and the caller's
  // own while it waits in take(). With 1 or less every task runs on the
  // caller's thread, inside take(). When fewer threads can be made than asked
  // for, the work runs on those that started.
  explicit OrderedTasks(int threads);
  // Starts no further task and waits for the running ones.
  ~OrderedTasks();
  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  // When a queued task starts: by its place, or ahead of the tasks of its
  // stage (the same first element of the place) that start by their place.
  // Either way its outcome keeps its place.
  enum class Start { by_place, ahead };

  // Queues `work` at `place` (tasks at the same place keep the order in which
  // they were queued). A task queued once the work has stopped at an earlier
  // place never starts. Called from any thread, tasks included.
  Handle add(const TaskPlace& place, std::function<void()> work,
             Start start = Start::by_place);

  // Waits until the task has ended, running queued tasks on this thread in
  // the meantime, then rethrows the error that escaped it, if any. Throws
  // std::logic_error for a task that never started because the work stopped
  // at an earlier place (a caller that takes in the order of places has met
  // that failure first). Called from the caller's thread only.
  void take(const Handle& task);

 private:
  // The order of the caller's outcomes.
  static bool earlier(const Handle& a, const Handle& b);
  // The order in which queued tasks start.
  struct StartsFirst {
    bool operator()(const Handle& a, const Handle& b) const;
  };

  // Starts no further task and joins the pool's threads.
  void stop_and_join() noexcept;
  void work_loop();
  // Runs the earliest queued task; `lock` is held on entry and on return.
  void run_first(std::unique_lock<std::mutex>& lock);
  // No queued task after `key` starts; returns their work to drop.
  std::vector<std::function<void()>> drop_from(const Handle& key);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<Handle, StartsFirst> queue_;
  Handle failed_;  // the earliest task whose error escaped it
  bool stopped_ = false;
  std::uint64_t next_seq_ = 0;
  std::vector<std::thread> threads_;
};

class OrderedTasks::Task {
 private:
  friend class OrderedTasks;
  enum class State { queued, running, ended, dropped };

  TaskPlace place{};
  std::uint64_t seq = 0;
  bool ahead = false;
  std::function<void()> work;
  State state = State::queued;
  std::exception_ptr error;
};

}  // namespace veltrano::util
