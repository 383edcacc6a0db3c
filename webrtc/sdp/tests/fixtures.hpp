// The captured Chromium offers, read from the SDP layer's tests/fixtures with their CR LF line
// ends (also by the layers above, the tool's tests and the benchmarks).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sdp_fixtures {

// The fixture's text; empty when it is missing.
inline std::string read(const std::string& name) {
  std::ifstream in(std::filesystem::path(FL_SOURCE_DIR) / "webrtc/sdp/tests/fixtures" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const char* const kOffers[] = {"chromium_data_offer.sdp", "chromium_av_offer.sdp",
                                      "chromium_simulcast_offer.sdp", "chromium_data_concealed_offer.sdp"};

}  // namespace sdp_fixtures
