/*
 * Holds the process's pool of two blocking threads, made on first call.
 */
#include "util/src/blocking.hpp"

namespace util {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace util
