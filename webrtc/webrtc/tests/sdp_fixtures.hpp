// Chromium's captured offers (kept with the SDP layer's tests).
#pragma once

#include <string>

#include "sdp/src/description/session.hpp"
#include "sdp/tests/fixtures.hpp"

namespace webrtc_fixtures {

using sdp_fixtures::read;

inline sdp::SessionDescription parse(const std::string& name) {
  auto d = sdp::SessionDescription::unmarshal(read(name));
  return d ? std::move(*d) : sdp::SessionDescription{};
}

}  // namespace webrtc_fixtures
