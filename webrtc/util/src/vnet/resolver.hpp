// Host names of the virtual network.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/src/runtime.hpp"
#include "util/src/sync/notify.hpp"

namespace util::vnet {

// A table of host names with an optional parent asked on a miss.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::shared_ptr<Resolver> parent) : parent_(std::move(parent)) {}

  void add_host(std::string name, IpAddr ip) { hosts_[std::move(name)] = ip; }
  // The name exactly as given; on a miss the parent (under its mutex), if any.
  awaitable<std::optional<IpAddr>> lookup(std::string name);

  sync::Mutex& mutex() { return mutex_; }

 private:
  std::map<std::string, IpAddr> hosts_;
  std::shared_ptr<Resolver> parent_;
  sync::Mutex mutex_;
};

}  // namespace util::vnet
