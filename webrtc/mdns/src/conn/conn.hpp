// The multicast DNS connection (RFC 6762, IPv4): answers questions for our local ".local"
// names and resolves remote ones for the ICE agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "mdns/src/message/message.hpp"
#include "util/src/clock.hpp"
#include "util/src/net.hpp"
#include "util/src/sync/notify.hpp"

namespace mdns {

constexpr const char* kDefaultDest = "224.0.0.251:5353";
constexpr const char* kDefaultBind = "0.0.0.0:5353";
constexpr size_t kInboundBufferSize = 65535;
constexpr size_t kMaxMessageRecords = 4;
constexpr uint32_t kResponseTtl = 120;
// Queries waiting at once; a flood of remote ".local" names cannot grow the list further.
constexpr size_t kMaxPendingQueries = 64;

struct Config {
  // The names to answer for, without the final dot.
  std::vector<std::string> local_names;
  // How often an unanswered question is sent again; zero means 1 second.
  std::chrono::milliseconds query_interval{0};
  // How long a query waits for an answer at most; zero means 10 seconds.
  std::chrono::milliseconds query_timeout{0};
  std::shared_ptr<util::Clock> clock;
};

struct QueryResult {
  ResourceHeader answer;
  // The address the record carries, with the port of the datagram that carried it.
  util::SocketAddr addr;
};

namespace detail {
struct PendingQuery;
// Whether the group joins leave the connection able to hear anything: at least one IPv4 join.
bool joins_suffice(size_t ipv4_joined);
// ASCII letters compared without regard to case (RFC 6762 names are case-insensitive).
bool names_equal(std::string_view a, std::string_view b);
}  // namespace detail

class DnsConn : public std::enable_shared_from_this<DnsConn> {
 public:
  // Creates the socket bound to `bind`, joins the group on every IPv4 interface address and
  // starts the run task on the current executor.
  static util::awaitable<Result<std::shared_ptr<DnsConn>>> server(util::SocketAddr bind, Config config);
  // Same, with the host's interface addresses given (for callers that listed them already).
  static util::awaitable<Result<std::shared_ptr<DnsConn>>> server(util::SocketAddr bind, Config config,
                                                                  std::vector<util::InterfaceAddress> interfaces);

  // Waits for an A or AAAA answer for `name` (without final dot). Ends with ErrConnectionClosed
  // when the connection closes or `close_signal` is cancelled, ErrContextElapsed after the
  // query time-out.
  util::awaitable<Result<QueryResult>> query(std::string name, util::sync::CancellationToken close_signal);
  // Sends one question for `name_with_dot`; failures are logged.
  void send_question(const std::string& name_with_dot);
  // Stops the run task and ends every waiting query.
  Result<void> close();

  util::SocketAddr local_addr() const;
  size_t pending_queries() const { return pending_.size(); }
  // The names whose last question's time is kept (at most one per waiting query).
  size_t remembered_questions() const { return last_question_.size(); }

  DnsConn(boost::asio::ip::udp::socket socket, Config config, util::SocketAddr dest);

 private:
  util::awaitable<void> run(std::shared_ptr<DnsConn> self);
  void handle_datagram(std::span<const uint8_t> data, const util::SocketAddr& src);
  void answer_questions(Parser& p, const util::SocketAddr& src);
  void deliver_answers(Parser& p, const util::SocketAddr& src);
  Result<void> send_answer(const std::string& name, const util::IpAddr& iface);
  void finish_queries();

  boost::asio::ip::udp::socket socket_;
  std::vector<std::string> local_names_;  // each with the final dot
  util::SocketAddr dest_;
  std::shared_ptr<util::Clock> clock_;
  util::Duration query_interval_;
  util::Duration query_timeout_;
  std::list<std::shared_ptr<detail::PendingQuery>> pending_;
  // When a question for a (lower-cased) name last went out, so that queries for one name share it.
  std::unordered_map<std::string, util::Instant> last_question_;
  bool closed_ = false;
  std::vector<uint8_t> buf_;
};

}  // namespace mdns
