#include "mdns/src/conn/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "util/src/log.hpp"

namespace mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace detail {

// One waiting query. deliver_answers fills result, finish_queries sets closed, and both then call
// notify to wake query's wait. It is held by shared_ptr so query still owns it after removal from
// pending_.
struct PendingQuery {
  std::string name_with_suffix;
  std::optional<QueryResult> result;
  bool closed = false;
  util::sync::Notify notify;
};

bool joins_suffice(size_t ipv4_joined) { return ipv4_joined > 0; }

// Only A–Z are folded, so "Host.LOCAL." equals "host.local."; every other byte must match exactly,
// and names of different lengths never match.
bool names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("webrtc_mdns::conn");
  return log;
}

// Folds case the same way names_equal does, so two names that names_equal treats as equal share
// one last_question_ key.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string endpoint_text(const util::SocketAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

// The local address the host would use to reach `peer`: a throw-away socket connected to it.
std::expected<util::IpAddr, std::error_code> interface_addr_for(const asio::any_io_executor& ex,
                                                                const util::SocketAddr& peer) {
  // Connecting a UDP socket sends nothing; it only makes the system choose a route, and
  // local_endpoint then reports that route's source address.
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) s.connect(peer, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  auto local = s.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return local.address();
}

}  // namespace

// A zero interval or time-out is replaced by 1 s and 10 s respectively.
DnsConn::DnsConn(udp::socket socket, Config config, util::SocketAddr dest)
    : socket_(std::move(socket)),
      dest_(dest),
      clock_(config.clock ? config.clock : util::system_clock()),
      query_interval_(config.query_interval.count() ? util::Duration(config.query_interval) : util::Duration(std::chrono::seconds(1))),
      query_timeout_(config.query_timeout.count() ? util::Duration(config.query_timeout) : util::Duration(std::chrono::seconds(10))),
      buf_(kInboundBufferSize) {
  // Names received in messages end with a dot, and names_equal requires equal lengths, so the dot
  // is added here once.
  for (auto& n : config.local_names) local_names_.push_back(n + ".");
}

util::awaitable<Result<std::shared_ptr<DnsConn>>> DnsConn::server(util::SocketAddr bind, Config config) {
  auto listing = util::list_host_interfaces();
  // A failed interface listing is turned into an Other error carrying the listing's message.
  if (!listing) {
    logger()->error("Error getting interfaces: {}", listing.error().debug());
    co_return fail(Error::other(listing.error().message()));
  }
  co_return co_await server(bind, std::move(config), std::move(*listing));
}

util::awaitable<Result<std::shared_ptr<DnsConn>>> DnsConn::server(util::SocketAddr bind, Config config,
                                                                 std::vector<util::InterfaceAddress> interfaces) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  // Each step runs only if the previous one succeeded, and the first error aborts as an Io error.
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(bind, ec);
  if (ec) co_return fail(Error::io(std::error_code(ec)));

  const auto group = asio::ip::make_address_v4("224.0.0.251");
  size_t joined = 0;
  for (const auto& entry : interfaces) {
    // Only IPv4 addresses can join the IPv4 group; a failed join is skipped, and only successful
    // ones count.
    if (!entry.addr.address().is_v4()) continue;
    boost::system::error_code join_ec;
    socket.set_option(asio::ip::multicast::join_group(group, entry.addr.address().to_v4()), join_ec);
    if (!join_ec) ++joined;
  }
  if (!detail::joins_suffice(joined)) co_return fail(Error(ErrorKind::ErrJoiningMulticastGroup));

  util::SocketAddr dest(group, 5353);
  auto conn = std::make_shared<DnsConn>(std::move(socket), std::move(config), dest);
  // run receives its own shared_ptr, so the connection stays alive as long as the receive loop
  // does.
  util::spawn(ex, conn->run(conn), "mdns run");
  co_return conn;
}

util::SocketAddr DnsConn::local_addr() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

util::awaitable<void> DnsConn::run(std::shared_ptr<DnsConn> self) {
  boost::system::error_code lec;
  auto local = socket_.local_endpoint(lec);
  logger()->info("Looping and listening {}", lec ? fmt::format("Err({})", lec.message()) : "Ok(" + endpoint_text(local) + ")");
  while (!closed_) {
    util::SocketAddr src;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf_), src, asio::as_tuple(asio::use_awaitable));
    // close() closes the socket, which ends the pending receive with an error; checking closed_
    // first stops here without logging that error.
    if (closed_) break;
    if (ec) {
      logger()->error("Error receiving from socket connection: {}", util::IoError(std::error_code(ec)).debug());
      // A socket that fails at once would otherwise spin: a failed receive waits a moment.
      co_await clock_->sleep(std::chrono::milliseconds(10));
      continue;
    }
    // The buffer is reused by the next receive, so handle_datagram must finish with the span
    // before returning.
    handle_datagram(std::span<const uint8_t>(buf_.data(), n), src);
  }
  logger()->info("Closing server connection");
}

void DnsConn::handle_datagram(std::span<const uint8_t> data, const util::SocketAddr& src) {
  Parser p;
  if (auto s = p.start(data); !s) {
    logger()->error("Failed to parse mDNS packet {}", s.error().message());
    return;
  }
  // Questions are answered only in queries, answers taken only from responses.
  if (!p.header().response) {
    answer_questions(p, src);
  } else {
    // In a response the answers follow the questions, so the question section is skipped first.
    if (auto s = p.skip_all_questions(); !s) return;
    deliver_answers(p, src);
  }
}

void DnsConn::answer_questions(Parser& p, const util::SocketAddr& src) {
  std::optional<util::IpAddr> iface;
  // At most kMaxMessageRecords (4) questions are read per datagram.
  for (size_t i = 0; i < kMaxMessageRecords; ++i) {
    auto q = p.question();
    if (!q) {
      // ErrSectionDone marks the normal end of the questions and is not logged.
      if (q.error() != ErrorKind::ErrSectionDone) logger()->error("Failed to parse mDNS packet {}", q.error().message());
      return;
    }
    for (const auto& local : local_names_) {
      if (!detail::names_equal(local, q->name.data)) continue;
      // The interface address is looked up only once a name matches, and at most once per
      // datagram. If the lookup fails, iface stays empty and the next matching name tries again.
      if (!iface) {
        auto found = interface_addr_for(socket_.get_executor(), src);
        if (!found) {
          logger()->warn("Failed to get local interface to communicate with {}: {}", endpoint_text(src),
                         util::IoError(found.error()).debug());
          continue;
        }
        iface = *found;
      }
      // The answer goes to the multicast destination dest_, not back to src.
      if (auto sent = send_answer(q->name.data, *iface); !sent)
        logger()->error("Error sending answer to client: {}", sent.error().debug());
    }
  }
}

// Reads at most 4 answer records. For each A or AAAA record, every pending query whose name
// matches is given the address, woken and removed, so one answer completes all queries for that
// name. Records of other types are skipped.
void DnsConn::deliver_answers(Parser& p, const util::SocketAddr& src) {
  for (size_t i = 0; i < kMaxMessageRecords; ++i) {
    auto h = p.answer_header();
    if (!h) {
      if (h.error() != ErrorKind::ErrSectionDone) logger()->warn("Failed to parse mDNS packet {}", h.error().message());
      return;
    }
    if (h->rr_type == DnsType::A || h->rr_type == DnsType::AAAA) {
      auto addr = p.answer_address();
      if (!addr) {
        logger()->warn("Failed to parse mDNS packet {}", addr.error().message());
        return;
      }
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (detail::names_equal((*it)->name_with_suffix, h->name.data)) {
          (*it)->result = QueryResult{*h, util::SocketAddr(*addr, src.port())};
          (*it)->notify.notify_one();
          // erase returns the next iterator, which keeps the loop valid while entries are removed.
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (auto s = p.skip_answer(); !s) {
      logger()->warn("Failed to parse mDNS packet {}", s.error().message());
      return;
    }
  }
}

// Builds an authoritative response with a single A record (class IN, TTL 120) carrying the IPv4
// interface address; an IPv6 address is refused.
Result<void> DnsConn::send_answer(const std::string& name, const util::IpAddr& iface) {
  auto n = FL_TRY(Name::create(name));
  if (!iface.is_v4()) return fail(Error::other("Unexpected IpV6 addr"));
  Message msg;
  msg.header.response = true;
  msg.header.authoritative = true;
  Resource r;
  r.header = ResourceHeader{std::move(n), DnsType::A, kDnsClassInet, kResponseTtl, 0};
  r.body = AResource{iface.to_v4().to_bytes()};
  msg.answers.push_back(std::move(r));
  std::vector<uint8_t> bytes;
  FL_TRY(msg.pack(bytes));
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes), dest_, 0, ec);
  if (ec) return fail(Error::io(std::error_code(ec)));
  return {};
}

void DnsConn::send_question(const std::string& name_with_dot) {
  auto n = Name::create(name_with_dot);
  if (!n) {
    logger()->warn("Failed to construct mDNS packet: {}", n.error().message());
    return;
  }
  Message msg;
  msg.questions.push_back(Question{std::move(*n), DnsType::A, kDnsClassInet});
  std::vector<uint8_t> bytes;
  if (auto packed = msg.pack(bytes); !packed) {
    logger()->error("Failed to construct mDNS packet {}", packed.error().message());
    return;
  }
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes), dest_, 0, ec);
  if (ec) logger()->error("Failed to send mDNS packet {}", util::IoError(std::error_code(ec)).message());
}

// Fails at once when the connection is closed or 64 queries already wait.
util::awaitable<Result<QueryResult>> DnsConn::query(std::string name, util::sync::CancellationToken close_signal) {
  if (closed_) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  if (pending_.size() >= kMaxPendingQueries) co_return fail(Error::other("mDNS: too many pending queries"));
  // Holds a reference so the connection outlives the co_awaits below.
  auto self = shared_from_this();
  auto q = std::make_shared<detail::PendingQuery>();
  q->name_with_suffix = name + ".";
  pending_.push_back(q);
  auto drop = [&] { pending_.remove(q); };

  // key is declared before forget, so it is destroyed after the destructor that reads it.
  const auto key = lower(q->name_with_suffix);
  // However the query ends, the time of its name's last question is kept only while another
  // query waits for the name: the names a peer can make us ask about are not remembered.
  struct Forget {
    DnsConn* conn;
    std::shared_ptr<detail::PendingQuery> q;
    const std::string& key;
    // Runs on every co_return and also if the coroutine frame is destroyed. It drops this query,
    // and erases the name's time only when no other pending query has the same lower-cased name.
    ~Forget() {
      conn->pending_.remove(q);
      for (const auto& other : conn->pending_) {
        if (lower(other->name_with_suffix) == key) return;
      }
      conn->last_question_.erase(key);
    }
  } forget{this, q, key};
  const auto deadline = clock_->now() + query_timeout_;
  while (true) {
    // A delivered result is checked first, so it wins over a close, a cancellation or a deadline
    // that happened in the same wake-up.
    if (q->result) {
      logger()->info("Received query result");
      co_return std::move(*q->result);
    }
    if (closed_ || q->closed) {
      drop();
      co_return fail(Error(ErrorKind::ErrConnectionClosed));
    }
    if (close_signal.is_cancelled()) {
      logger()->info("Query close signal received.");
      drop();
      co_return fail(Error(ErrorKind::ErrConnectionClosed));
    }
    const auto now = clock_->now();
    if (now >= deadline) {
      drop();
      co_return fail(Error(ErrorKind::ErrContextElapsed));
    }
    // One question per interval and name, however many queries wait for it.
    auto last = last_question_.find(key);
    // Example with a 1 s interval: a query starts at 0 s and sends a question. A second query for
    // the same name at 0.4 s finds 0.4 < 1 and sends nothing; both wake at 1 s, and whichever runs
    // first sends the next question.
    if (last == last_question_.end() || now - last->second >= query_interval_) {
      last_question_[key] = now;
      send_question(q->name_with_suffix);
    }
    // last_question_[key] exists at this point, because it was either found or set just above.
    const auto wake = std::min(deadline, last_question_[key] + query_interval_);
    // Wakes on whichever comes first: an answer or close notification, the next question time or
    // deadline, or cancellation. The loop then re-checks every condition.
    co_await (q->notify.notified() || clock_->sleep_until(wake) || close_signal.cancelled());
  }
}

// Each waiter is marked closed and woken. Their Forget destructors then remove entries from the
// already-cleared containers, which changes nothing.
void DnsConn::finish_queries() {
  for (auto& q : pending_) {
    q->closed = true;
    q->notify.notify_one();
  }
  pending_.clear();
  last_question_.clear();
}

Result<void> DnsConn::close() {
  logger()->info("Closing connection");
  // A second close fails with ErrConnectionClosed.
  if (closed_) return fail(Error(ErrorKind::ErrConnectionClosed));
  // closed_ is set before the socket closes, so run sees it when the aborted receive returns.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  finish_queries();
  return {};
}

}  // namespace mdns
