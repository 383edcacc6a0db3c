// Fuzz target: a DTLS client fed datagrams on virtual time (see conn_driver.hpp), as the
// answers of a server to its ClientHello: the client's flights and the server messages they read.
#include "dtls/fuzz/conn_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dtls_fuzz::drive(data, size, true);
  return 0;
}
