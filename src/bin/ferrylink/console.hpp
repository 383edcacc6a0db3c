// Console signalling: the offer arrives on standard input and the answer leaves on standard
// output, both as the base64 text of a session description's JSON form.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "bin/ferrylink/config.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

namespace ferrylink {

// Line mode: one line, without its line feed and a carriage return before it. From a terminal
// the line is read whole, however long (the terminal's line editing is off meanwhile).
// Errors: "Cannot read the offer!: <stream error>".
Result<std::string> read_offer_line(std::FILE* in);
// Console-host mode: everything up to the first "/" (several lines allowed), without line
// feeds, carriage returns and spaces, and without its last character (the "/").
// Error: "Input not UTF-8".
Result<std::string> read_offer_con_host(int fd);

// Reads the offer text from standard input in the mode "ConHost" selects; a failure ends the
// process with its message.
std::string read_offer_from_stdin(const ConnectionParameters& params);

// The base64 text of the description's JSON form.
std::string encode_description(const webrtc::RTCSessionDescription& d);

// Writes the answer line (base64 text and a line feed) in one write, flushed.
// Errors: "Empty local SD.", "failed printing to stdout: <error>".
Result<void> write_answer(std::FILE* out, const std::optional<webrtc::RTCSessionDescription>& local);
// The same on standard output; a failure ends the process with its message.
void print_answer(const std::optional<webrtc::RTCSessionDescription>& local, const ConnectionParameters& params);

// Decodes an offer text: strict base64, UTF-8, then the JSON form of a session description.
// Errors: "base64 conversion error: <codec's error>", "Error parsing the offer!: <reader's error>".
Result<webrtc::RTCSessionDescription> decode_offer(std::string_view text);

}  // namespace ferrylink
