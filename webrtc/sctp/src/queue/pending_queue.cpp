/*
 * Holds the chunks the streams wrote in ordered and unordered lists, under a byte budget. acquire
 * takes budget before a chunk is queued, and pop returns it through release, which wakes waiting
 * writers. append_lock_ serialises writers, so the chunks of one message sit back to back. Once
 * pop returns a fragment that does not end its message, selected_ pins later pops to that list
 * until the ending fragment. stop_taking refuses only budget for a chunk that begins a message,
 * while close refuses all.
 */
#include "sctp/src/queue/pending_queue.hpp"

namespace sctp {

util::awaitable<bool> PendingQueue::acquire(size_t n, bool begins) {
  auto refused = [&] { return closed_ || (begins && !taking_); };
  while (!refused() && available_ < n) co_await budget_waiters_.wait();
  if (refused()) co_return false;
  available_ -= n;
  co_return true;
}

void PendingQueue::release(size_t n) {
  if (n == 0) return;
  available_ += n;
  budget_waiters_.wake_all();
}

util::awaitable<bool> PendingQueue::push(ChunkPayloadData c) {
  // The lock is held across the budget wait, so writers queue in the order they took the lock.
  auto guard = co_await append_lock_.lock();
  size_t n = c.user_data.size();
  if (!co_await acquire(n, c.beginning_fragment)) co_return false;
  n_bytes_ += n;
  list(c.unordered).push_back(std::move(c));
  co_return true;
}

bool PendingQueue::try_push(ChunkPayloadData& c) {
  const size_t n = c.user_data.size();
  // try_push never waits, so it also fails while another writer holds the lock.
  if (!taking() || available_ < n) return false;
  auto guard = append_lock_.try_lock();
  if (!guard) return false;
  available_ -= n;
  n_bytes_ += n;
  list(c.unordered).push_back(std::move(c));
  return true;
}

util::awaitable<bool> PendingQueue::append(Fragments chunks) {
  // An empty message queues nothing, and the result only reports whether the queue still takes
  // messages.
  if (chunks.empty()) co_return taking();
  size_t sum = 0;
  for (auto& c : chunks) sum += c.user_data.size();
  auto guard = co_await append_lock_.lock();
  // Example: with the default budget of 1048576 the threshold is 699050. A smaller message takes
  // all its budget at once and appears whole.
  if (sum < budget_ * 2 / 3) {
    if (!co_await acquire(sum, true)) co_return false;
    auto& l = list(chunks.front().unordered);
    for (auto& c : chunks) l.push_back(std::move(c));
    n_bytes_ += sum;
    co_return true;
  }
  // A large message becomes visible chunk by chunk, so it passes while other data holds
  // most of the budget.
  for (auto& c : chunks) {
    size_t n = c.user_data.size();
    // Only the first chunk counts as beginning a message, so a message already started still
    // completes after stop_taking.
    if (!co_await acquire(n, &c == &chunks.front())) co_return false;
    n_bytes_ += n;
    list(c.unordered).push_back(std::move(c));
  }
  co_return true;
}

const ChunkPayloadData* PendingQueue::peek() const {
  if (selected_) {
    auto& l = unordered_is_selected_ ? unordered_ : ordered_;
    return l.empty() ? nullptr : &l.front();
  }
  // With no message in progress, peek prefers the unordered list, while pop takes the list the
  // caller names.
  if (!unordered_.empty()) return &unordered_.front();
  if (!ordered_.empty()) return &ordered_.front();
  return nullptr;
}

std::optional<ChunkPayloadData> PendingQueue::pop(bool beginning_fragment, bool unordered) {
  std::optional<ChunkPayloadData> out;
  if (selected_) {
    auto& l = list(unordered_is_selected_);
    if (l.empty()) return std::nullopt;
    out.emplace(std::move(l.front()));
    l.pop_front();
    if (out->ending_fragment) selected_ = false;
  } else {
    // Between messages, only a beginning fragment may be asked for, and nothing is returned
    // otherwise.
    if (!beginning_fragment) return std::nullopt;
    auto& l = list(unordered);
    if (l.empty()) return std::nullopt;
    out.emplace(std::move(l.front()));
    l.pop_front();
    if (!out->ending_fragment) {
      selected_ = true;
      unordered_is_selected_ = unordered;
    }
  }
  size_t n = out->user_data.size();
  n_bytes_ -= n;
  // Budget returns as each chunk leaves, not when its whole message does.
  release(n);
  return out;
}

void PendingQueue::stop_taking() {
  taking_ = false;
  budget_waiters_.wake_all();
}

void PendingQueue::close() {
  closed_ = true;
  ordered_.clear();
  unordered_.clear();
  n_bytes_ = 0;
  budget_waiters_.wake_all();
}

}  // namespace sctp
