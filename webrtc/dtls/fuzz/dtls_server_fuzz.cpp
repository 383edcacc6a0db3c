// Fuzz target: a DTLS server fed datagrams on virtual time (see conn_driver.hpp): the record
// layer, reassembly, the handshake cache and the server's flights.
#include "dtls/fuzz/conn_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dtls_fuzz::drive(data, size, false);
  return 0;
}
