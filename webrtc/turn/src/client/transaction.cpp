/*
 * Keeps in-flight STUN transactions keyed by string and retransmits each on a task of its own.
 * `start_retransmit_timer` stores a stop sender in the transaction and spawns a loop that waits,
 * doubles its interval up to kMaxRtoMs and resends the stored bytes. On the kMaxRtxCount-th
 * expiry, or when a resend fails, the loop takes the entry out and delivers a failure outcome.
 * `close_all` drops every sender, which ends the waiting tasks.
 */
#include "turn/src/client/transaction.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "turn/src/client/binding.hpp"

namespace turn {

using namespace boost::asio::experimental::awaitable_operators;

bool TurnTransaction::deliver(TransactionOutcome o) {
  // A transaction with no outcome sender has nobody waiting on it: nothing is delivered, and false
  // is returned.
  if (!outcome) return false;
  return outcome->send(std::move(o));
}

void TransactionTable::insert(TurnTransaction t) {
  auto key = t.key;
  // A transaction with an existing key replaces the old entry.
  entries_.insert_or_assign(std::move(key), std::move(t));
}

TurnTransaction* TransactionTable::find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<TurnTransaction> TransactionTable::take(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto t = std::move(it->second);
  entries_.erase(it);
  return t;
}

void TransactionTable::close_all() {
  for (auto& [key, t] : entries_) {
    // Dropping each stop sender wakes its retransmission task's wait, which then ends.
    t.outcome.reset();
    t.stop.reset();
  }
  entries_.clear();
}

namespace {
Error all_failed(const std::string& key) { return Error::other("ErrAllRetransmissionsFailed " + key); }

awaitable<void> retransmit_task(std::shared_ptr<ClientShared> shared, std::string key,
                                std::shared_ptr<RetransmitState> rtx, util::sync::Receiver<bool> stop) {
  while (true) {
    const auto wait = std::chrono::milliseconds(rtx->interval);
    auto woke = co_await (shared->clock->sleep(wait) || stop.readable_ec());
    if (woke.index() == 1) co_return;
    ++rtx->retransmissions;
    // The interval doubles on each expiry up to kMaxRtoMs, so from 500 ms the waits go 500, 1000,
    // 2000 ms and so on.
    rtx->interval = std::min<uint16_t>(static_cast<uint16_t>(rtx->interval * 2), kMaxRtoMs);

    auto* t = shared->transactions.find(key);
    // The entry was answered or taken meanwhile, so there is nothing left to resend.
    if (!t) co_return;
    if (rtx->retransmissions == kMaxRtxCount) {
      auto gone = shared->transactions.take(key);
      gone->deliver(TransactionOutcome{stun::Message(), std::nullopt, all_failed(key)});
      co_return;
    }
    const auto dest = parse_addr_text(t->destination);
    // A destination that does not parse skips this resend but keeps the timer going.
    if (!dest) continue;
    // Copied before the await, because the entry `t` points into may be taken while the send runs.
    const auto raw = t->raw;
    auto sent = co_await shared->conn->send_to(raw, *dest);
    if (!sent) {
      if (auto gone = shared->transactions.take(key)) {
        gone->deliver(TransactionOutcome{stun::Message(), std::nullopt, all_failed(key)});
      }
      co_return;
    }
  }
}
}  // namespace

void start_retransmit_timer(const util::Executor& ex, const std::shared_ptr<ClientShared>& shared,
                            TurnTransaction& t) {
  auto [tx, rx] = util::sync::channel<bool>(1);
  t.stop = std::move(tx);
  util::spawn(ex, retransmit_task(shared, t.key, t.rtx, std::move(rx)), "turn retransmission");
}

}  // namespace turn
