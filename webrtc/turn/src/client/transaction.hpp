// Outstanding STUN requests of the TURN client, with their retransmission.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stun/src/integrity.hpp"
#include "stun/src/message.hpp"
#include "turn/src/error.hpp"
#include "util/src/clock.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"

namespace turn {

using util::awaitable;

inline constexpr uint16_t kDefaultRtoMs = 200;
inline constexpr uint16_t kMaxRtoMs = 1600;
inline constexpr uint16_t kMaxRtxCount = 7;

// What a transaction ends with: the response and its sender, or an error.
struct TransactionOutcome {
  stun::Message msg;
  std::optional<util::SocketAddr> from;
  std::optional<Error> err;
};

// The counter and interval shared by a transaction and its retransmission task.
struct RetransmitState {
  uint16_t retransmissions = 0;
  uint16_t interval = kDefaultRtoMs;
};

struct TurnTransaction {
  std::string key;
  std::vector<uint8_t> raw;
  std::string destination;
  std::shared_ptr<RetransmitState> rtx = std::make_shared<RetransmitState>();
  std::optional<util::sync::Sender<bool>> stop;
  std::optional<util::sync::OneshotSender<TransactionOutcome>> outcome;
  // The key the request was signed with: a response must then be signed with it too.
  std::shared_ptr<const stun::MessageIntegrity> integrity;

  // Hands the outcome to the waiting caller; false when nobody waits.
  bool deliver(TransactionOutcome o);
};

class TransactionTable {
 public:
  void insert(TurnTransaction t);
  TurnTransaction* find(const std::string& key);
  std::optional<TurnTransaction> take(const std::string& key);
  // Drops every entry: waiters see the end of their outcome channel, retransmissions stop.
  void close_all();
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, TurnTransaction> entries_;
};

// Everything the client's background tasks share with it.
struct ClientShared {
  std::shared_ptr<util::Conn> conn;
  std::shared_ptr<util::Clock> clock;
  TransactionTable transactions;
};

// Starts the retransmission task of the entry under `key`; its stop sender goes into the entry.
void start_retransmit_timer(const util::Executor& ex, const std::shared_ptr<ClientShared>& shared,
                            TurnTransaction& t);

}  // namespace turn
