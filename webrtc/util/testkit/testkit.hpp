// Test support shared by every layer's tests: GoogleTest plus the GoogleTest-free core
// (core/run.hpp: running coroutines in real and virtual time; core/pipe.hpp: the in-memory
// link), which benchmarks link on its own as webrtc::testkit_core.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "util/src/bytes.hpp"
#include "util/src/sync/channel.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"
