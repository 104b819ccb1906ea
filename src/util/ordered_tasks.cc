#include "util/ordered_tasks.h"

#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace veltrano::util {

bool OrderedTasks::earlier(const Handle& a, const Handle& b) {
  return std::tie(a->place, a->seq) < std::tie(b->place, b->seq);
}

bool OrderedTasks::StartsFirst::operator()(const Handle& a, const Handle& b) const {
  if (a->place[0] != b->place[0]) return a->place[0] < b->place[0];
  if (a->ahead != b->ahead) return a->ahead;
  return earlier(a, b);
}

OrderedTasks::OrderedTasks(int threads) {
  if (threads <= 1) return;
  threads_.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (int i = 1; i < threads; ++i) threads_.emplace_back([this] { work_loop(); });
  } catch (const std::system_error&) {
    // No more threads could be made (a process-count limit, no memory for a
    // stack): the work runs on those that started, the caller's own at the
    // least, and gives the same outcomes.
  } catch (...) {
    stop_and_join();
    throw;
  }
}

OrderedTasks::~OrderedTasks() { stop_and_join(); }

void OrderedTasks::stop_and_join() noexcept {
  std::vector<std::function<void()>> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (const Handle& t : queue_) {
      t->state = Task::State::dropped;
      dropped.push_back(std::move(t->work));
    }
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

OrderedTasks::Handle OrderedTasks::add(const TaskPlace& place, std::function<void()> work,
                                       Start start) {
  auto task = std::make_shared<Task>();
  task->place = place;
  task->ahead = start == Start::ahead;
  task->work = std::move(work);
  // Once queued, the task belongs to the threads that run or drop it: its
  // fate is decided here, under the lock, and dropped work is destroyed only
  // after unlocking, out of the task.
  std::function<void()> dropped;
  bool queued = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    task->seq = next_seq_++;
    if (stopped_ || (failed_ && earlier(failed_, task))) {
      task->state = Task::State::dropped;
      dropped = std::move(task->work);
    } else {
      queue_.insert(task);
      queued = true;
    }
  }
  if (queued) changed_.notify_all();
  return task;
}

void OrderedTasks::take(const Handle& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (task->state == Task::State::ended) {
      if (task->error) std::rethrow_exception(task->error);
      return;
    }
    if (task->state == Task::State::dropped) {
      throw std::logic_error("a task was taken that the work stopped before");
    }
    if (!queue_.empty()) {
      run_first(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

void OrderedTasks::work_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    run_first(lock);
  }
}

void OrderedTasks::run_first(std::unique_lock<std::mutex>& lock) {
  const Handle task = *queue_.begin();
  queue_.erase(queue_.begin());
  task->state = Task::State::running;
  std::function<void()> work = std::move(task->work);
  lock.unlock();
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  work = nullptr;  // what the work holds goes before the task counts as ended
  std::vector<std::function<void()>> dropped;
  lock.lock();
  task->error = error;
  task->state = Task::State::ended;
  if (error && (!failed_ || earlier(task, failed_))) {
    failed_ = task;
    dropped = drop_from(task);
  }
  lock.unlock();
  changed_.notify_all();
  dropped.clear();
  lock.lock();
}

std::vector<std::function<void()>> OrderedTasks::drop_from(const Handle& key) {
  std::vector<std::function<void()>> dropped;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (earlier(key, *it)) {
      (*it)->state = Task::State::dropped;
      dropped.push_back(std::move((*it)->work));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace veltrano::util
