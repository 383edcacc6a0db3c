/*
 * Looks a name up in the local table, and on a miss asks the parent chain, locking each parent in
 * turn.
 */
#include "util/src/vnet/resolver.hpp"

namespace util::vnet {

awaitable<std::optional<IpAddr>> Resolver::lookup(std::string name) {
  if (auto it = hosts_.find(name); it != hosts_.end()) co_return it->second;
  if (!parent_) co_return std::nullopt;
  // Copied, so the parent stays alive while this coroutine waits.
  auto parent = parent_;
  auto guard = co_await parent->mutex().lock();
  co_return co_await parent->lookup(std::move(name));
}

}  // namespace util::vnet
