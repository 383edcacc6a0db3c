// ferrylink: answers a WebRTC offer and forwards UDP datagrams over a data channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <thread>

#include "bin/ferrylink/answer.hpp"
#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/signalling.hpp"
#include "bin/ferrylink/startup.hpp"
#include "bin/ferrylink/threads.hpp"
#include "bin/ferrylink/warm_up.hpp"
#include "bin/ferrylink/workers.hpp"

int main(int argc, char** argv) {
  using namespace ferrylink;
  namespace asio = boost::asio;
  auto params = start_up(argc, argv);
  if (!params) return params.error();

  // The main runtime: one thread, pinned to the first of "PinnedCores" when it is set.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io, cores = params->pinned_cores] {
    pin_to_entry(cores, 0);
    io.run();
  });

  auto offer = obtain_offer(*params);
  auto answering = asio::co_spawn(io, accept_offer(std::move(offer), *params), asio::use_future);
  // While the runtime makes the answer, this thread readies the cryptography of the checks and
  // the handshake that follow it (first uses are slow in OpenSSL).
  warm_up_session_crypto();
  auto accepted = answering.get();
  if (!accepted) fatal(fmt::format("Failed creating a WebRTC Data Channel.: {}", accepted.error()));

  if (!params->address) fatal("Binding address not specified");
  (void)spawn_thread("Watchdog", std::nullopt, [] { watchdog_loop(); });
  // The session's end: the peer connection is closed on the runtime, whose tasks then have
  // nothing left to serve, and the process ends without unwinding the runtime under them.
  auto end = [&]() {
    asio::co_spawn(io, close_session(*accepted), asio::use_future).get();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  };
  if (params->type != "UDP") {
    if (params->type == "TCP" || params->type == "UDS")
      std::fputs(fmt::format("Feature available but not enabled: {}.\n", params->type).c_str(), stdout);
    else
      std::fputs(fmt::format("Unsupported type: {}\n", params->type).c_str(), stdout);
    end();
  }
  auto socket = connect_local_service(*params);

  asio::co_spawn(io, run_forwarding(*params, std::move(socket), *accepted), asio::use_future).get();
  end_forwarding(*accepted);
  // The worker threads are not waited for: the process ends with them.
  end();
}
