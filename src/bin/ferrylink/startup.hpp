// The first steps of start-up, before any WebRTC work: the command line, the configuration
// file and its checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bin/ferrylink/config.hpp"

namespace ferrylink {

// Reads a whole file as UTF-8 text; the error is the failure's description.
std::expected<std::string, std::string> read_text_file(const std::string& path);

// Runs steps one to nine of start-up: logger, argument count (usage text and status 2),
// configuration file (status 1 when unreadable), configuration log with secrets masked, and
// the "WebRTCMode" check (message and status 0). Returns the parameters to go on with, or the
// exit status to end with.
std::expected<ConnectionParameters, int> start_up(int argc, char** argv);

}  // namespace ferrylink
