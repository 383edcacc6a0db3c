// Two whole stacks in one process: SCTP over DTLS over ICE over loopback UDP, SCTP over DTLS in
// memory, the SCTP pair in memory, and the DTLS pair in memory; one stream, messages one way.
// Beside them, in the same run, independent software doing the same work: OpenSSL's DTLS 1.2
// over memory BIOs, libusrsctp over its AF_CONN transport without threads, and C UDP socket
// pairs on 127.0.0.1 (sendto/recvfrom, and sendmmsg/recvmmsg 32 at a time).
//
// Per message the stack runs report: allocations (every malloc-family call and every operator
// new, counted in this program, which then hands them to mimalloc as the tool does), runtime
// handlers run (what io_context::run_one reports), exceptions raised (every
// _Unwind_RaiseException: throw, and std::rethrow_exception as Asio's awaitables use it),
// datagrams the stack dropped inside the process (its "Failed to write packet" warnings plus
// the rate limiter's suppressed-line counts), datagrams the kernel dropped (RcvbufErrors), and
// the sending association's T3 time-outs and fast retransmissions, and the process's CPU time.
//
// The stacks run on runtime threads of their own (one io_context each); the benchmark thread
// only starts each batch of 1,000 messages and waits for the reader to have them all.
//   SctpMem, DtlsMem, SctpDtlsMem  in-memory link, both ends on one runtime thread
//   FullStack/<size>               over 127.0.0.1, both ends on one runtime thread
//   FullStackThreads/<size>        over 127.0.0.1, each end on its own runtime thread
//   IcePair/<size>                 the two ICE agents alone, 32 datagrams out then 32 in, as
//                                  the C socket pair below, timed on their runtime thread; each
//                                  iteration also runs the C sendto/recvfrom pair there, and
//                                  `vs_sendto` is the ratio of the two over the same minutes
//
// Run it in a network namespace of its own so that the kernel's drop count is this program's:
//   unshare -n sh -c 'ip link set lo up && build/rel/bench/fullstack_bench'
// With FL_BENCH_TRACE=allocs (or =exceptions) in the environment it also prints where the
// stack runs allocate (or throw), as call stacks with their counts per message.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <typeinfo>

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/crypto/certificate.hpp"
#include "ice/src/agent/agent.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "sctp/src/association/association.hpp"
#include "support/sctp_pairs.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/log.hpp"
#include "util/testkit/core/pipe.hpp"

#ifdef FL_BENCH_MIMALLOC
#include <mimalloc.h>
#endif

// ------------------------------------------------------------------ counting hooks

namespace {

// FL_BENCH_TRACE=allocs (or =exceptions): while the stack runs are measured, the call stack of
// every allocation (or exception) is tallied, and the most frequent stacks are printed at the
// end as module+offset (resolve with `addr2line -f -C -i -e <module> <offset>...`).
namespace trace {
constexpr int kDepth = 24;
constexpr size_t kSlots = 4096;
struct Stack {
  uint64_t hash = 0;
  uint64_t count = 0;
  int depth = 0;
  void* frames[kDepth];
};
enum Mode { Off, Allocs, Exceptions };
Mode wanted() {
  static const Mode m = [] {
    const char* v = std::getenv("FL_BENCH_TRACE");
    if (!v) return Off;
    return std::strcmp(v, "allocs") == 0 ? Allocs : std::strcmp(v, "exceptions") == 0 ? Exceptions : Off;
  }();
  return m;
}
std::atomic<bool> g_on{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
Stack g_stacks[kSlots];
uint64_t g_lost = 0;
double g_messages = 0;  // messages of the traced runs
thread_local bool t_inside = false;

void record(Mode m) {
  if (!g_on.load(std::memory_order_relaxed) || wanted() != m || t_inside) return;
  t_inside = true;  // backtrace() may allocate the first time
  void* f[kDepth];
  const int n = ::backtrace(f, kDepth);
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) h = (h ^ reinterpret_cast<uintptr_t>(f[i])) * 1099511628211ull;
  while (g_lock.test_and_set(std::memory_order_acquire)) {
  }
  size_t i = h % kSlots, probes = 0;
  while (g_stacks[i].count != 0 && g_stacks[i].hash != h && ++probes < kSlots) i = (i + 1) % kSlots;
  if (probes >= kSlots) {
    ++g_lost;
  } else {
    auto& s = g_stacks[i];
    if (s.count++ == 0) {
      s.hash = h;
      s.depth = n;
      std::copy(f, f + n, s.frames);
    }
  }
  g_lock.clear(std::memory_order_release);
  t_inside = false;
}

void print() {
  if (wanted() == Off) return;
  const double messages = g_messages;
  std::vector<const Stack*> v;
  uint64_t total = g_lost;
  for (const auto& s : g_stacks) {
    if (s.count == 0) continue;
    v.push_back(&s);
    total += s.count;
  }
  std::sort(v.begin(), v.end(), [](const Stack* a, const Stack* b) { return a->count > b->count; });
  std::printf("traced %llu %s over %.0f messages (%llu untallied)\n", static_cast<unsigned long long>(total),
              wanted() == Allocs ? "allocations" : "exceptions", messages, static_cast<unsigned long long>(g_lost));
  for (size_t k = 0; k < v.size() && k < 30; ++k) {
    std::printf("-- %llu (%.3f per message)\n", static_cast<unsigned long long>(v[k]->count),
                messages > 0 ? static_cast<double>(v[k]->count) / messages : 0.0);
    for (int i = 2; i < v[k]->depth; ++i) {  // past record() and the hook
      Dl_info info{};
      const auto pc = reinterpret_cast<uintptr_t>(v[k]->frames[i]) - 1;
      if (::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fname) {
        std::printf("   %s+0x%lx\n", info.dli_fname, static_cast<unsigned long>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
      } else {
        std::printf("   0x%lx\n", static_cast<unsigned long>(pc));
      }
    }
  }
}
}  // namespace trace

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_throws{0};
inline void count_alloc() {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  trace::record(trace::Allocs);
}
inline void count_throw() {
  g_throws.fetch_add(1, std::memory_order_relaxed);
  trace::record(trace::Exceptions);
}
}  // namespace

// Every exception raised anywhere in the process passes here: `throw` (__cxa_throw), and
// std::rethrow_exception, which Asio's awaitables use to deliver a failed operation.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  count_throw();
  using Real = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  return real(e);
}
extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* e) {
  count_throw();
  using Real = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow"));
  return real(e);
}

#ifdef FL_BENCH_MIMALLOC
// The malloc family and operator new of the whole process, counted, then served by mimalloc
// (which the program links as the tool does). Definitions in the executable take precedence
// over the C library's and mimalloc's own, so Asio's aligned_alloc is counted too.
extern "C" {
void* malloc(size_t n) {
  count_alloc();
  return mi_malloc(n);
}
void* calloc(size_t c, size_t n) {
  count_alloc();
  return mi_calloc(c, n);
}
void* realloc(void* p, size_t n) {
  count_alloc();
  return mi_realloc(p, n);
}
void free(void* p) { mi_free(p); }
void* aligned_alloc(size_t a, size_t n) {
  count_alloc();
  return mi_aligned_alloc(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  count_alloc();
  return mi_posix_memalign(p, a, n);
}
void* memalign(size_t a, size_t n) {
  count_alloc();
  return mi_memalign(a, n);
}
void* valloc(size_t n) {
  count_alloc();
  return mi_valloc(n);
}
void* pvalloc(size_t n) {
  count_alloc();
  return mi_pvalloc(n);
}
size_t malloc_usable_size(void* p) { return mi_usable_size(p); }
}

void* operator new(size_t n) {
  count_alloc();
  return mi_new(n);
}
void* operator new[](size_t n) {
  count_alloc();
  return mi_new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  count_alloc();
  return mi_new_nothrow(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  count_alloc();
  return mi_new_nothrow(n);
}
void* operator new(size_t n, std::align_val_t a) {
  count_alloc();
  return mi_new_aligned(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  count_alloc();
  return mi_new_aligned(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count_alloc();
  return mi_new_aligned_nothrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count_alloc();
  return mi_new_aligned_nothrow(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, size_t) noexcept { mi_free(p); }
void operator delete[](void* p, size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
using SteadyClock = std::chrono::steady_clock;

// ------------------------------------------------------------------ in-process drops

// Counts the datagrams the ICE layer drops between its socket and the layers above: each drop
// is logged ("Failed to write packet: ..."), and the log limiter later reports how many lines
// it held back. The multiplexer's limiter is made to report at the end of each run (below);
// the agent's own limiter reports only when it next writes, so its drops may count short.
std::atomic<uint64_t> g_drops{0};

class DropSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("ailed to write packet") != std::string_view::npos) {
      g_drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (auto at = text.find(" lines about inbound"); at != std::string_view::npos) {
      size_t begin = at;
      while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
      uint64_t n = 0;
      for (size_t i = begin; i < at; ++i) n = n * 10 + static_cast<uint64_t>(text[i] - '0');
      g_drops.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    if (msg.level >= spdlog::level::err && printed_ < 20) {
      ++printed_;
      std::fprintf(stderr, "[%s] %.*s\n", std::string(msg.logger_name.data(), msg.logger_name.size()).c_str(),
                   static_cast<int>(text.size()), text.data());
    }
  }
  void flush_() override {}

 private:
  int printed_ = 0;
};

void install_drop_counter() {
  auto sink = std::make_shared<DropSink>();
  for (const char* target : {"webrtc_ice::udp_mux", "webrtc_ice::agent::agent_internal"}) {
    auto l = util::log::get(target);
    l->sinks().assign(1, sink);
    l->set_level(spdlog::level::warn);
  }
}

// The limiter writes how many drop lines it held back only with its next line: once its
// window has passed, a malformed STUN datagram to each socket makes the multiplexer write one.
void flush_drop_reports(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return;
  std::this_thread::sleep_for(1100ms);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A STUN header whose length announces an attribute that is not there.
  const uint8_t probe[20] = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  for (uint16_t port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  std::this_thread::sleep_for(50ms);
}

// ------------------------------------------------------------------ runtimes

// One io_context driven by one thread, counting the handlers it runs (io_context::run_one).
struct Runtime {
  asio::io_context io{1};
  std::atomic<uint64_t> handlers{0};
  std::thread thread;

  Runtime() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      // One handler per call, so that the count is current while work keeps coming.
      uint64_t n = 0;
      while (!io.stopped()) {
        n += io.run_one();
        handlers.store(n, std::memory_order_relaxed);
      }
    });
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  util::Executor executor() { return io.get_executor(); }
};

std::vector<Runtime*>& all_runtimes() {
  static std::vector<Runtime*> v;
  return v;
}
Runtime* new_runtime() {
  auto* r = new Runtime();  // stopped at the end of main; never freed (stack objects may outlive it)
  all_runtimes().push_back(r);
  return r;
}

// Runs a task on a runtime and waits for its value on the calling thread.
template <class T>
T call(Runtime& rt, awaitable<T> task) {
  auto f = asio::co_spawn(rt.io, std::move(task), asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("set-up task did not finish in 30 s");
  return f.get();
}

// ------------------------------------------------------------------ in-memory link

// A lossless in-memory datagram link (the test kit's), for ends on one runtime thread. Its ends
// take the layers above as sinks, handing datagrams over from one handler per batch, as a socket
// driver does.
std::pair<std::shared_ptr<util::Conn>, std::shared_ptr<util::Conn>> mem_pair(util::Executor ex) {
  auto link = testkit::pipe(std::move(ex), util::system_clock());
  return {link.a, link.b};
}

// ------------------------------------------------------------------ certificates

struct KeyAndCert {
  EVP_PKEY* key;
  X509* x509;
};

const KeyAndCert& key_and_cert() {
  static KeyAndCert kc = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    return KeyAndCert{key, x};
  }();
  return kc;
}

dtls::Certificate dtls_certificate() {
  const auto& kc = key_and_cert();
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(kc.x509, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(kc.x509, &p);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(kc.key);
  std::vector<uint8_t> pk(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  p = pk.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return dtls::Certificate{{der}, std::move(*dtls::CertificateKey::from_pkcs8(pk))};
}

dtls::Config dtls_config(bool client) {
  static const dtls::Certificate cert = dtls_certificate();
  dtls::Config c;
  c.certificates = {cert};
  if (client) {
    c.skip_peer_verification = true;
    c.elliptic_curves = {dtls::NamedCurve::X25519};
  }
  return c;
}

// ------------------------------------------------------------------ one stack end

// What one end of a connection is made of; layers not used by a scenario stay empty.
struct End {
  Runtime* rt = nullptr;
  std::shared_ptr<ice::UdpMuxSocket> mux;
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<util::Conn> link;  // what DTLS (or SCTP) runs over
  std::shared_ptr<dtls::DTLSConn> dtls;
  std::shared_ptr<sctp::Association> assoc;
  std::shared_ptr<sctp::Stream> stream;
};

struct Candidates {
  std::vector<std::pair<std::string, uint16_t>> addrs;
  std::string ufrag, pwd;
};

awaitable<Candidates> make_agent(End* e) {
  auto ex = co_await asio::this_coro::executor;
  auto lo = util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  e->mux = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(ex, lo));
  ice::AgentConfig c;
  c.multicast_dns_mode = ice::MulticastDnsMode::Disabled;
  c.candidate_types = {ice::CandidateType::Host};
  c.network_types = {ice::NetworkType::Udp4};
  c.udp_network = std::shared_ptr<ice::UdpMux>(e->mux);
  e->agent = *co_await ice::Agent::create(c);
  auto done = std::make_shared<bool>(false);
  e->agent->set_candidate_handler([done](std::shared_ptr<ice::Candidate> cand) -> awaitable<void> {
    if (!cand) *done = true;
    co_return;
  });
  (void)e->agent->gather_candidates();
  while (!*done) co_await util::system_clock()->sleep(1ms);
  Candidates out;
  for (const auto& cand : e->agent->local_candidates()) out.addrs.emplace_back(cand->address(), cand->port());
  std::tie(out.ufrag, out.pwd) = e->agent->local_credentials();
  co_return out;
}

awaitable<bool> add_remotes(End* e, Candidates remote) {
  for (const auto& [addr, port] : remote.addrs) {
    ice::HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = addr;
    cfg.base.port = port;
    cfg.base.component = 1;
    if (!co_await e->agent->add_remote_candidate(*ice::new_host_candidate(std::move(cfg)))) co_return false;
  }
  co_return true;
}

// ICE (when the end has an agent), then DTLS (when `with_dtls`), then SCTP (when `with_sctp`).
awaitable<std::string> connect_end(End* e, bool controlling, Candidates remote, bool with_dtls, bool with_sctp) {
  if (e->agent) {
    auto [tx, rx] = util::sync::channel<ice::Unit>(1);
    auto r = controlling ? co_await e->agent->dial(std::move(rx), remote.ufrag, remote.pwd)
                         : co_await e->agent->accept(std::move(rx), remote.ufrag, remote.pwd);
    if (!r) co_return "ice: " + r.error().message();
    e->link = *r;
  }
  if (with_dtls) {
    auto d = co_await dtls::DTLSConn::create(e->link, dtls_config(controlling), controlling);
    if (!d) co_return "dtls: " + d.error().message();
    e->dtls = *d;
  }
  if (with_sctp) {
    sctp::Config cfg;
    cfg.net_conn = e->dtls ? std::shared_ptr<util::Conn>(e->dtls) : e->link;
    cfg.name = controlling ? "a" : "b";
    auto a = co_await sctp::Association::client(cfg);
    if (!a) co_return "sctp: " + a.error().message();
    e->assoc = *a;
  }
  co_return std::string();
}

// ------------------------------------------------------------------ transfers

// A reader on the receiving end counts whole messages; the benchmark thread waits until it has
// the number it asked for.
struct Progress {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> target{0};
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> failed{false};

  void add(uint64_t n) {
    auto now = messages.fetch_add(n, std::memory_order_relaxed) + n;
    if (now >= target.load(std::memory_order_relaxed)) {
      std::lock_guard l(m);
      cv.notify_all();
    }
  }
  void fail() {
    failed = true;
    std::lock_guard l(m);
    cv.notify_all();
  }
  bool wait_for(uint64_t t, std::chrono::seconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return failed || messages.load(std::memory_order_relaxed) >= t; }) && !failed;
  }
};

awaitable<void> sctp_reader(std::shared_ptr<sctp::Association> assoc, std::shared_ptr<Progress> p) {
  auto in = co_await assoc->accept_stream();
  std::vector<uint8_t> buf(70000);
  while (in) {
    auto r = co_await in->read_message(buf);
    if (!r || r->first == 0) break;
    p->add(1);
  }
  p->fail();
}

awaitable<void> sctp_writer(std::shared_ptr<sctp::Stream> s, size_t size, uint64_t count, std::shared_ptr<Progress> p) {
  std::vector<uint8_t> payload(size, 0x5a);
  for (uint64_t i = 0; i < count; ++i) {
    // A new message each time, as an application hands over fresh data.
    if (!co_await s->write_message(util::Bytes::copy_from(payload), sctp::PayloadProtocolIdentifier::Binary)) {
      p->fail();
      co_return;
    }
  }
}

// Counts the records DTLS hands to a layer bound above it, as SCTP binds itself.
struct CountingSink final : util::PacketSink {
  std::shared_ptr<Progress> p;
  explicit CountingSink(std::shared_ptr<Progress> progress) : p(std::move(progress)) {}
  void on_packet(util::Instant, std::span<uint8_t>, util::PacketAddrs) override { p->add(1); }
  void on_close() override { p->fail(); }
};

awaitable<void> bind_counter(std::shared_ptr<dtls::DTLSConn> c, CountingSink* sink) {
  c->set_sink(sink);
  co_return;
}

awaitable<void> dtls_writer(std::shared_ptr<dtls::DTLSConn> c, size_t size, uint64_t count, std::shared_ptr<Progress> p) {
  std::vector<uint8_t> payload(size, 0x5a);
  for (uint64_t i = 0; i < count; ++i) {
    if (!co_await c->write(payload)) {
      p->fail();
      co_return;
    }
  }
}

enum class Path { SctpMem, DtlsMem, SctpDtlsMem, FullStack, FullStackThreads, IcePair };

// UDP datagrams the kernel dropped for lack of receive-buffer room (RcvbufErrors of
// /proc/net/snmp). The figure covers the network namespace: run the program in one of its own
// (`unshare -n`) for it to count this program alone.
uint64_t kernel_drops() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return 0;
  char names[1024], values[1024];
  uint64_t out = 0;
  while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    // The fifth field after "Udp:" is RcvbufErrors.
    unsigned long long v[5] = {};
    if (std::sscanf(values, "Udp: %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) out = v[4];
    break;
  }
  std::fclose(f);
  return out;
}

// CPU time of the whole process (every thread) so far, in microseconds: per message it holds
// up better than the rate on a busy machine.
double process_cpu_us() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

struct Scenario {
  End a, b;
  std::vector<uint16_t> udp_ports;  // the stacks' sockets on 127.0.0.1
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  std::string error;
  uint64_t handlers() const {
    uint64_t n = a.rt->handlers.load();
    if (b.rt != a.rt) n += b.rt->handlers.load();
    return n;
  }
};

Scenario* build(Path path) {
  auto* s = new Scenario();  // kept for the whole run
  s->a.rt = new_runtime();
  s->b.rt = path == Path::FullStackThreads ? new_runtime() : s->a.rt;
  const bool ice = path == Path::FullStack || path == Path::FullStackThreads || path == Path::IcePair;
  const bool with_dtls = path != Path::SctpMem && path != Path::IcePair;
  const bool with_sctp = path != Path::DtlsMem && path != Path::IcePair;
  Candidates ca, cb;
  if (ice) {
    ca = call(*s->a.rt, make_agent(&s->a));
    cb = call(*s->b.rt, make_agent(&s->b));
    for (const auto* c : {&ca, &cb}) {
      for (const auto& addr : c->addrs) s->udp_ports.push_back(addr.second);
    }
    if (!call(*s->a.rt, add_remotes(&s->a, cb)) || !call(*s->b.rt, add_remotes(&s->b, ca))) {
      s->error = "remote candidates refused";
      return s;
    }
  } else {
    std::tie(s->a.link, s->b.link) = mem_pair(s->a.rt->executor());
  }
  auto fa = asio::co_spawn(s->a.rt->io, connect_end(&s->a, true, cb, with_dtls, with_sctp), asio::use_future);
  auto fb = asio::co_spawn(s->b.rt->io, connect_end(&s->b, false, ca, with_dtls, with_sctp), asio::use_future);
  if (fa.wait_for(30s) != std::future_status::ready || fb.wait_for(30s) != std::future_status::ready) {
    s->error = "connection set-up did not finish";
    return s;
  }
  s->error = fa.get() + fb.get();
  if (!s->error.empty()) return s;
  if (with_sctp) {
    s->a.stream = call(*s->a.rt, [](End* e) -> awaitable<std::shared_ptr<sctp::Stream>> {
      auto st = e->assoc->open_stream(1, sctp::PayloadProtocolIdentifier::Binary);
      co_return st ? *st : nullptr;
    }(&s->a));
    if (!s->a.stream) {
      s->error = "stream did not open";
      return s;
    }
    asio::co_spawn(s->b.rt->io, sctp_reader(s->b.assoc, s->progress), asio::detached);
  } else if (with_dtls) {
    // Records go to a counting layer bound above DTLS (kept for the whole run).
    call(*s->b.rt, bind_counter(s->b.dtls, new CountingSink(s->progress)));
  }
  return s;
}

Scenario& scenario(Path path) {
  static std::map<Path, Scenario*> built;
  auto& s = built[path];
  if (!s) s = build(path);
  return *s;
}

void bench_stack(benchmark::State& state, Path path) {
  auto& s = scenario(path);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t batch = 1000;
  auto& p = *s.progress;
  uint64_t start_msgs = p.messages.load();
  uint64_t allocs0 = g_allocs.load(), throws0 = g_throws.load(), drops0 = g_drops.load(), handlers0 = s.handlers();
  uint64_t kdrops0 = kernel_drops();
  const double cpu0 = process_cpu_us();
  trace::g_on = true;
  for (auto _ : state) {
    uint64_t target = p.messages.load() + batch;
    p.target = target;
    if (s.a.stream) {
      asio::co_spawn(s.a.rt->io, sctp_writer(s.a.stream, size, batch, s.progress), asio::detached);
    } else {
      asio::co_spawn(s.a.rt->io, dtls_writer(s.a.dtls, size, batch, s.progress), asio::detached);
    }
    if (!p.wait_for(target, 60s)) {
      trace::g_on = false;
      state.SkipWithError("the transfer stalled or failed");
      return;
    }
  }
  trace::g_on = false;
  flush_drop_reports(s.udp_ports);
  const double msgs = static_cast<double>(p.messages.load() - start_msgs);
  trace::g_messages += msgs;
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.SetBytesProcessed(static_cast<int64_t>(msgs * static_cast<double>(size)));
  state.counters["msg_per_s"] = benchmark::Counter(msgs, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(msgs * static_cast<double>(size) / 1e6, benchmark::Counter::kIsRate);
  auto per = [&](uint64_t n) { return msgs > 0 ? static_cast<double>(n) / msgs : 0.0; };
  state.counters["allocs_per_msg"] = per(g_allocs.load() - allocs0);
  state.counters["handlers_per_msg"] = per(s.handlers() - handlers0);
  state.counters["exc_per_msg"] = per(g_throws.load() - throws0);
  state.counters["dropped"] = static_cast<double>(g_drops.load() - drops0);
  state.counters["cpu_us_per_msg"] = msgs > 0 ? (process_cpu_us() - cpu0) / msgs : 0.0;
  if (s.a.agent) state.counters["kernel_drops"] = static_cast<double>(kernel_drops() - kdrops0);
  if (s.a.assoc) {
    auto stats = call(*s.a.rt, [](std::shared_ptr<sctp::Association> a) -> awaitable<sctp::AssociationStats> {
      co_return a->stats();
    }(s.a.assoc));
    state.counters["t3_timeouts"] = static_cast<double>(stats.n_t3_timeouts);
    state.counters["fast_retrans"] = static_cast<double>(stats.n_fast_retrans);
  }
}

void BM_SctpMem(benchmark::State& s) { bench_stack(s, Path::SctpMem); }
void BM_DtlsMem(benchmark::State& s) { bench_stack(s, Path::DtlsMem); }
void BM_SctpDtlsMem(benchmark::State& s) { bench_stack(s, Path::SctpDtlsMem); }
void BM_FullStack(benchmark::State& s) { bench_stack(s, Path::FullStack); }
void BM_FullStackThreads(benchmark::State& s) { bench_stack(s, Path::FullStackThreads); }

// ------------------------------------------------------------------ OpenSSL DTLS 1.2, memory BIOs

void BM_OpensslDtls(benchmark::State& state) {
  const auto& kc = key_and_cert();
  SSL_CTX* sctx = SSL_CTX_new(DTLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(DTLS_client_method());
  for (SSL_CTX* c : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
  }
  SSL_CTX_use_certificate(sctx, kc.x509);
  SSL_CTX_use_PrivateKey(sctx, kc.key);
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO* c2s = BIO_new(BIO_s_mem());
  BIO* s2c = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(c2s, -1);
  BIO_set_mem_eof_return(s2c, -1);
  BIO_up_ref(c2s);
  BIO_up_ref(s2c);
  SSL_set_bio(client, s2c, c2s);
  SSL_set_bio(server, c2s, s2c);
  for (SSL* s : {client, server}) {
    SSL_set_options(s, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(s, 1400);
  }
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false;
  for (int i = 0; i < 100 && !(client_done && server_done); ++i) {
    if (!client_done) client_done = SSL_do_handshake(client) == 1;
    if (!server_done) server_done = SSL_do_handshake(server) == 1;
  }
  if (!(client_done && server_done)) {
    state.SkipWithError("OpenSSL handshake did not complete");
  } else {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> msg(size, 0x5a), buf(4096);
    uint64_t records = 0;
    for (auto _ : state) {
      if (SSL_write(client, msg.data(), static_cast<int>(size)) != static_cast<int>(size) ||
          SSL_read(server, buf.data(), static_cast<int>(buf.size())) != static_cast<int>(size)) {
        state.SkipWithError("OpenSSL record lost");
        break;
      }
      ++records;
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(records * size));
    state.counters["msg_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(records * size) / 1e6, benchmark::Counter::kIsRate);
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}

// ------------------------------------------------------------------ libusrsctp over AF_CONN

#ifdef FL_HAVE_USRSCTP

// Packets between the two usrsctp sockets pass through preallocated rings, one per direction.
struct Ring {
  static constexpr size_t kSlots = 2048, kSlot = 2048;
  std::vector<uint8_t> data = std::vector<uint8_t>(kSlots * kSlot);
  std::array<uint16_t, kSlots> len{};
  size_t head = 0, tail = 0;
  uint64_t dropped = 0;
  bool push(const void* p, size_t n) {
    if (tail - head == kSlots || n > kSlot) {
      ++dropped;
      return false;
    }
    std::memcpy(&data[(tail % kSlots) * kSlot], p, n);
    len[tail % kSlots] = static_cast<uint16_t>(n);
    ++tail;
    return true;
  }
};

struct UsrEnds {
  Ring to_client, to_server;
};
UsrEnds* g_usr = nullptr;
constexpr uint16_t kUsrServerPort = 5000, kUsrClientPort = 5001;

// Both sockets use the one AF_CONN address (the link); the SCTP destination port tells which
// end a packet is for.
int usr_output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  const uint16_t dst = length >= 4 ? static_cast<uint16_t>(b[2] << 8 | b[3]) : 0;
  (dst == kUsrServerPort ? g_usr->to_server : g_usr->to_client).push(buffer, length);
  return 0;
}

void usr_drain() {
  for (bool more = true; more;) {
    more = false;
    for (Ring* r : {&g_usr->to_server, &g_usr->to_client}) {
      while (r->head != r->tail) {
        size_t i = r->head % Ring::kSlots;
        // Copy the slot out first: input may produce output into the same ring.
        uint8_t pkt[Ring::kSlot];
        size_t n = r->len[i];
        std::memcpy(pkt, &r->data[i * Ring::kSlot], n);
        ++r->head;
        usrsctp_conninput(g_usr, pkt, n, 0);
        more = true;
      }
    }
  }
}

void BM_Usrsctp(benchmark::State& state) {
  bench::usrsctp_start(usr_output);
  static UsrEnds ends;
  g_usr = &ends;
  const auto sockets = bench::usrsctp_connect_pair(&ends, kUsrServerPort, kUsrClientPort);
  struct socket* listener = sockets.listener;
  struct socket* client = sockets.client;
  struct socket* server = nullptr;
  auto last_tick = SteadyClock::now();
  auto tick = [&] {
    auto now = SteadyClock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick).count();
    if (ms > 0) {
      usrsctp_handle_timers(static_cast<uint32_t>(ms));
      last_tick = now;
    }
  };
  for (int i = 0; i < 1000 && !server; ++i) {
    usr_drain();
    tick();
    server = usrsctp_accept(listener, nullptr, nullptr);
    if (!server) std::this_thread::sleep_for(1ms);
  }
  if (!server) {
    state.SkipWithError("usrsctp did not connect");
  } else {
    usrsctp_set_non_blocking(server, 1);
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> msg(size, 0x5a), buf(70000);
    sctp_sndinfo info{};
    info.snd_sid = 1;
    info.snd_ppid = htonl(53);
    uint64_t received = 0, sent = 0;
    const uint64_t batch = 1000;
    for (auto _ : state) {
      uint64_t goal = sent + batch;
      while (received < goal) {
        while (sent < goal) {
          if (usrsctp_sendv(client, msg.data(), size, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) < 0) break;
          ++sent;
        }
        usr_drain();
        bench::usrsctp_receive(server, buf, [&](size_t, bool ends_message) {
          if (ends_message) ++received;
        });
        usr_drain();
        tick();
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(received));
    state.SetBytesProcessed(static_cast<int64_t>(received * size));
    state.counters["msg_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(received * size) / 1e6, benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(ends.to_client.dropped + ends.to_server.dropped);
    usrsctp_close(server);
  }
  usrsctp_close(client);
  usrsctp_close(listener);
  for (int i = 0; i < 10; ++i) usr_drain();
  usrsctp_deregister_address(&ends);
}

#endif

// ------------------------------------------------------------------ C UDP pairs on 127.0.0.1

struct UdpPair {
  int a = -1, b = -1;
  UdpPair() {
    a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : {a, b}) {
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    socklen_t len = sizeof addr;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    to_b = addr;
    timeval tv{0, 200'000};
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPair() {
    ::close(a);
    ::close(b);
  }
  sockaddr_in to_b{};
};

constexpr int kUdpBatch = 32;

void report_dgrams(benchmark::State& state, uint64_t got, uint64_t sent, size_t size) {
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.SetBytesProcessed(static_cast<int64_t>(got * size));
  state.counters["msg_per_s"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(got * size) / 1e6, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(sent - got);
}

// One round of the C pair: 32 datagrams sent, then 32 received.
void udp_sendto_round(UdpPair& p, std::span<const uint8_t> msg, std::span<uint8_t> buf, uint64_t& sent, uint64_t& got) {
  for (int i = 0; i < kUdpBatch; ++i) {
    if (::sendto(p.a, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&p.to_b), sizeof p.to_b) >= 0) ++sent;
  }
  for (int i = 0; i < kUdpBatch; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(p.b, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) break;
    ++got;
  }
}

void BM_UdpSendtoRecvfrom(benchmark::State& state) {
  UdpPair p;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> msg(size, 0x5a), buf(4096);
  uint64_t sent = 0, got = 0;
  for (auto _ : state) udp_sendto_round(p, msg, buf, sent, got);
  report_dgrams(state, got, sent, size);
}

void BM_UdpMmsg(benchmark::State& state) {
  UdpPair p;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> msg(size, 0x5a), rx(kUdpBatch * 2048);
  std::array<iovec, kUdpBatch> tx_iov{}, rx_iov{};
  std::array<mmsghdr, kUdpBatch> tx{}, rxh{};
  std::array<sockaddr_in, kUdpBatch> from{};
  for (int i = 0; i < kUdpBatch; ++i) {
    tx_iov[i] = {msg.data(), size};
    tx[i].msg_hdr.msg_iov = &tx_iov[i];
    tx[i].msg_hdr.msg_iovlen = 1;
    tx[i].msg_hdr.msg_name = &p.to_b;
    tx[i].msg_hdr.msg_namelen = sizeof p.to_b;
  }
  uint64_t sent = 0, got = 0;
  for (auto _ : state) {
    int s = ::sendmmsg(p.a, tx.data(), kUdpBatch, 0);
    if (s > 0) sent += static_cast<uint64_t>(s);
    int have = 0;
    while (have < s) {
      for (int i = 0; i < kUdpBatch; ++i) {
        rx_iov[i] = {&rx[static_cast<size_t>(i) * 2048], 2048};
        rxh[i].msg_hdr = {};
        rxh[i].msg_hdr.msg_iov = &rx_iov[i];
        rxh[i].msg_hdr.msg_iovlen = 1;
        rxh[i].msg_hdr.msg_name = &from[i];
        rxh[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int r = ::recvmmsg(p.b, rxh.data(), static_cast<unsigned>(s - have), 0, nullptr);
      if (r <= 0) break;
      have += r;
    }
    got += static_cast<uint64_t>(have);
  }
  report_dgrams(state, got, sent, size);
}

// ------------------------------------------------------------------ the ICE pair

// The two ICE agents alone, as the C socket pair runs: 32 datagrams sent, then 32 received,
// 32 times per iteration, on one runtime thread.
awaitable<uint64_t> ice_rounds(std::shared_ptr<util::Conn> a, std::shared_ptr<util::Conn> b, size_t size) {
  std::vector<uint8_t> payload(size, 0x5a), buf(2048);
  uint64_t got = 0;
  for (int round = 0; round < 32; ++round) {
    for (int i = 0; i < kUdpBatch; ++i) {
      if (!co_await a->send(payload)) co_return got;
    }
    for (int i = 0; i < kUdpBatch; ++i) {
      if (!co_await b->recv(buf)) co_return got;
      ++got;
    }
  }
  co_return got;
}

// One iteration's work on the ICE pair's runtime thread: its 1,024 datagrams and as many
// through the C sendto/recvfrom pair (the same code as that pair's own row), in turn ICE first
// and C first, each timed on that thread.
struct IceAndC {
  uint64_t ice_got = 0, c_sent = 0, c_got = 0;
  double ice_seconds = 0, c_seconds = 0;
  double ice_cpu_us = 0, c_cpu_us = 0;  // the thread's CPU time
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

awaitable<IceAndC> ice_and_c_rounds(std::shared_ptr<util::Conn> a, std::shared_ptr<util::Conn> b, size_t size,
                                    UdpPair* c_pair, std::span<const uint8_t> c_msg, std::span<uint8_t> c_buf,
                                    bool c_first) {
  IceAndC r;
  auto c = [&] {
    const double cpu0 = thread_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < 32; ++round) udp_sendto_round(*c_pair, c_msg, c_buf, r.c_sent, r.c_got);
    r.c_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.c_cpu_us = thread_cpu_us() - cpu0;
  };
  if (c_first) c();
  const double cpu0 = thread_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  r.ice_got = co_await ice_rounds(a, b, size);
  r.ice_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ice_cpu_us = thread_cpu_us() - cpu0;
  if (!c_first) c();
  co_return r;
}

// The ICE pair's rate, and beside it (`vs_sendto`) its ratio to the C sendto/recvfrom pair run
// in the same iterations on the same thread: a busy machine's load, which moves from minute to
// minute, then weighs on both alike, as it cannot between rows run minutes apart. The
// iteration's time is the ICE pair's alone.
void BM_IcePair(benchmark::State& state) {
  auto& s = scenario(Path::IcePair);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  UdpPair c_pair;
  std::vector<uint8_t> c_msg(size, 0x5a), c_buf(4096);
  uint64_t got = 0, sent = 0, c_got = 0, c_sent = 0;
  double ice_seconds = 0, c_seconds = 0, ice_cpu = 0, c_cpu = 0;
  uint64_t allocs0 = g_allocs.load(), throws0 = g_throws.load(), drops0 = g_drops.load(), handlers0 = s.handlers();
  bool c_first = false;
  for (auto _ : state) {
    auto f = asio::co_spawn(s.a.rt->io, ice_and_c_rounds(s.a.link, s.b.link, size, &c_pair, c_msg, c_buf, c_first), asio::use_future);
    c_first = !c_first;
    sent += 32 * kUdpBatch;
    if (f.wait_for(30s) != std::future_status::ready) {
      state.SkipWithError("datagrams were lost");  // the receive waits for ever; the pair is left as it is
      return;
    }
    const IceAndC r = f.get();
    got += r.ice_got;
    c_got += r.c_got;
    c_sent += r.c_sent;
    ice_seconds += r.ice_seconds;
    c_seconds += r.c_seconds;
    ice_cpu += r.ice_cpu_us;
    c_cpu += r.c_cpu_us;
    state.SetIterationTime(r.ice_seconds);
  }
  report_dgrams(state, got, sent, size);
  auto per = [&](uint64_t n) { return got > 0 ? static_cast<double>(n) / static_cast<double>(got) : 0.0; };
  state.counters["allocs_per_msg"] = per(g_allocs.load() - allocs0);
  state.counters["handlers_per_msg"] = per(s.handlers() - handlers0);
  state.counters["exc_per_msg"] = per(g_throws.load() - throws0);
  state.counters["dropped"] = static_cast<double>(g_drops.load() - drops0);
  state.counters["sendto_dropped"] = static_cast<double>(c_sent - c_got);
  // CPU time per datagram of the thread both run on: steadier than the rates on a busy machine.
  state.counters["cpu_us_per_msg"] = got > 0 ? ice_cpu / static_cast<double>(got) : 0.0;
  state.counters["sendto_cpu_us_per_msg"] = c_got > 0 ? c_cpu / static_cast<double>(c_got) : 0.0;
  const double c_rate = c_seconds > 0 ? static_cast<double>(c_got) / c_seconds : 0.0;
  state.counters["sendto_MB_per_s"] = c_rate * static_cast<double>(size) / 1e6;
  state.counters["vs_sendto"] = c_rate > 0 && ice_seconds > 0 ? static_cast<double>(got) / ice_seconds / c_rate : 0.0;
}

// ------------------------------------------------------------------ registration and ratios

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1200)->Arg(2040)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_SctpMem)->Apply(Sizes);
BENCHMARK(BM_DtlsMem)->Apply(Sizes);
BENCHMARK(BM_SctpDtlsMem)->Apply(Sizes);
BENCHMARK(BM_FullStack)->Apply(Sizes);
BENCHMARK(BM_FullStackThreads)->Apply(Sizes);
// Timed by hand: its iterations also run the C pair, outside the time.
BENCHMARK(BM_IcePair)->Arg(100)->Arg(1200)->Arg(2040)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_OpensslDtls)->Apply(Sizes);
#ifdef FL_HAVE_USRSCTP
BENCHMARK(BM_Usrsctp)->Apply(Sizes);
#endif
BENCHMARK(BM_UdpSendtoRecvfrom)->Apply(Sizes);
BENCHMARK(BM_UdpMmsg)->Apply(Sizes);

// Prints each run as usual and keeps its rates for the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.error_occurred) continue;
      auto it = r.counters.find("msg_per_s");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      rates[{name, r.run_name.args}] = it->second.value;
      if (auto v = r.counters.find("vs_sendto"); v != r.counters.end()) same_window[{name, r.run_name.args}] = v->second.value;
    }
  }
  std::map<std::pair<std::string, std::string>, double> rates;
  // Ratios to the C pair measured in the same iterations (the ICE pair's `vs_sendto`).
  std::map<std::pair<std::string, std::string>, double> same_window;
};

}  // namespace

int main(int argc, char** argv) {
  install_drop_counter();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Ratio {
    const char* label;
    const char* ours;
    const char* theirs;
  };
  const Ratio ratios[] = {
      {"DTLS records / OpenSSL DTLS", "BM_DtlsMem", "BM_OpensslDtls"},
      {"SCTP over DTLS / SCTP pair (memory)", "BM_SctpDtlsMem", "BM_SctpMem"},
      {"SCTP pair / libusrsctp", "BM_SctpMem", "BM_Usrsctp"},
      {"ICE pair / sendto-recvfrom", "BM_IcePair", "BM_UdpSendtoRecvfrom"},
      {"full stack (1 thread) / sendto-recvfrom", "BM_FullStack", "BM_UdpSendtoRecvfrom"},
      {"full stack (2 threads) / sendto-recvfrom", "BM_FullStackThreads", "BM_UdpSendtoRecvfrom"},
  };
  for (const auto& q : ratios) {
    for (const char* size : {"100", "1200", "2040"}) {
      auto o = reporter.rates.find({q.ours, size});
      auto t = reporter.rates.find({q.theirs, size});
      if (o != reporter.rates.end() && t != reporter.rates.end() && t->second > 0) {
        std::printf("ratio %-42s %5s B: %.3f\n", q.label, size, o->second / t->second);
      }
    }
  }
  for (const auto& [key, ratio] : reporter.same_window) {
    std::printf("ratio %-42s %5s B: %.3f\n", "ICE pair / sendto-recvfrom, same run", key.second.c_str(), ratio);
  }
  trace::print();
  std::cout.flush();
  std::fflush(stdout);
  for (auto* rt : all_runtimes()) rt->stop();
  benchmark::Shutdown();
  // The stacks are left as they are: their runtimes no longer run.
  std::_Exit(0);
}
