// ferrylink: answers a WebRTC offer and forwards UDP datagrams over a data channel.
#include "bin/ferrylink/startup.hpp"

int main(int argc, char** argv) {
  auto params = ferrylink::start_up(argc, argv);
  if (!params) return params.error();
  // The answering and forwarding routines come with the peer connection.
  return 0;
}
