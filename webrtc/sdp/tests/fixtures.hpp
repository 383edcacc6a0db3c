// The captured Chromium offers, read from tests/fixtures with their CR LF line ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sdp_fixtures {

inline std::string read(const std::string& name) {
  std::ifstream in(std::filesystem::path(FL_TEST_DIR) / "fixtures" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const char* const kOffers[] = {"chromium_data_offer.sdp", "chromium_av_offer.sdp",
                                      "chromium_simulcast_offer.sdp", "chromium_data_concealed_offer.sdp"};

}  // namespace sdp_fixtures
