// The one way tests reach what a connection keeps hidden.
#pragma once

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/conn/conn_inner.hpp"

namespace dtls::detail {

struct TestAccess {
  static ConnInner& inner(const DTLSConn& c) { return *c.inner_; }
};

}  // namespace dtls::detail
