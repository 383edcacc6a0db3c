// ferrylink: answers a WebRTC offer and forwards UDP datagrams over a data channel.
#include <cstdio>

#include "bin/ferrylink/usage.hpp"
#include "util/src/log.hpp"

int main(int argc, char** argv) {
  util::log::init();
  util::log::get("ferrylink")->info("Arguments received: {}", argc);
  if (argc != 2) {
    ferrylink::print_usage(stdout);
    return 2;
  }
  // The rest of start-up comes with the configuration and signalling.
  return 0;
}
