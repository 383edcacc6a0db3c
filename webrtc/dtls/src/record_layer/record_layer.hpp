// A whole DTLS record: the 13-byte header and its content.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "dtls/src/alert/alert.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/handshake/handshake_message.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

struct ChangeCipherSpec {
  bool operator==(const ChangeCipherSpec&) const = default;
};

struct ApplicationData {
  std::vector<uint8_t> data;
  bool operator==(const ApplicationData&) const = default;
};

using Content = std::variant<ChangeCipherSpec, Alert, Handshake, ApplicationData>;
ContentType content_type_of(const Content& c);
size_t content_size(const Content& c);

struct RecordLayer {
  RecordLayerHeader record_layer_header;
  Content content;

  // Version DTLS 1.2, the given epoch, sequence number 0, length = content size.
  RecordLayer(uint16_t epoch, Content c);
  RecordLayer(RecordLayerHeader header, Content c) : record_layer_header(header), content(std::move(c)) {}

  // Appends the header (its length as stored) and the content.
  Status marshal(std::vector<uint8_t>& out) const;
  // Reads one record from an input that begins at its first byte. The content is read from
  // at most the header's declared length (less when the input ends first, as in a record
  // returned by decryption, whose length field still counts the protection overhead).
  static Result<RecordLayer> unmarshal(std::span<const uint8_t> in);
  bool operator==(const RecordLayer&) const = default;
};

}  // namespace dtls
