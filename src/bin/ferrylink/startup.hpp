// The first steps of start-up, before any WebRTC work: the command line, the configuration
// file and its checks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bin/ferrylink/config.hpp"
#include "bin/ferrylink/local_socket.hpp"

namespace ferrylink {

// Reads a whole file as UTF-8 text; the error is the failure's description.
std::expected<std::string, std::string> read_text_file(const std::string& path);

// Runs steps one to nine of start-up: logger, argument count (usage text and status 2),
// configuration file (status 1 when unreadable), configuration log with secrets masked, and
// the "WebRTCMode" check (message and status 0). Returns the parameters to go on with, or the
// exit status to end with.
std::expected<ConnectionParameters, int> start_up(int argc, char** argv);

// The fatal text of a wall clock that reads earlier than 1 January 1970 (UTC).
inline constexpr const char* kClockBeforeUnixText = "This software is not supposed to be used before UNIX was invented.";
// A source of wall-clock readings: the system's, or a test's.
using WallClock = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point system_wall_clock();
// Whether the wall clock reading `now` lies before 1 January 1970 (UTC).
bool before_unix_epoch(std::chrono::system_clock::time_point now);
// Reads the wall clock; one before 1970 is a fatal failure with kClockBeforeUnixText.
void check_wall_clock(WallClock clock = system_wall_clock);

// The local service's socket as start-up makes it, with its log lines: "Port" must be there,
// the socket is connected to "Address":"Port" (every failure is fatal), and then the wall
// clock is checked.
std::shared_ptr<LocalSocket> connect_local_service(const ConnectionParameters& params, WallClock clock = system_wall_clock);

}  // namespace ferrylink
