// Chromium's captured offers (kept with the SDP layer's tests).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "sdp/src/description/session.hpp"

namespace webrtc_fixtures {

inline std::string read(const std::string& name) {
  std::string path = FL_SOURCE_DIR;
  path += "/webrtc/sdp/tests/fixtures/";
  path += name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline sdp::SessionDescription parse(const std::string& name) {
  auto d = sdp::SessionDescription::unmarshal(read(name));
  return d ? std::move(*d) : sdp::SessionDescription{};
}

}  // namespace webrtc_fixtures
