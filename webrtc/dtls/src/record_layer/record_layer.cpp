/*
 * Maps the Content variant to its wire content type and size, builds records whose header reflects
 * their content, and writes or parses whole records. Parsing reads the header first, trims the
 * body to its declared length, then dispatches on the header's content type to the content's own
 * parser.
 */
#include "dtls/src/record_layer/record_layer.hpp"

namespace dtls {

ContentType content_type_of(const Content& c) {
  // Indexed by the variant's alternative index, so its order must match the Content alternatives.
  static constexpr ContentType types[] = {ContentType::ChangeCipherSpec, ContentType::Alert, ContentType::Handshake,
                                          ContentType::ApplicationData};
  return types[c.index()];
}

size_t content_size(const Content& c) {
  switch (c.index()) {
    // A ChangeCipherSpec body is the single byte 0x01.
    case 0: return 1;
    case 1: return Alert::kSize;
    case 2: return std::get<Handshake>(c).size();
    default: return std::get<ApplicationData>(c).data.size();
  }
}

RecordLayer::RecordLayer(uint16_t epoch, Content c) : content(std::move(c)) {
  record_layer_header.content_type = content_type_of(content);
  record_layer_header.version = kProtocolVersion1_2;
  record_layer_header.epoch = epoch;
  record_layer_header.sequence_number = 0;
  // The size is cast to the 16-bit length field.
  record_layer_header.length = static_cast<uint16_t>(content_size(content));
}

Status RecordLayer::marshal(std::vector<uint8_t>& out) const {
  if (auto s = record_layer_header.marshal(out); !s) return s;
  switch (content.index()) {
    case 0: out.push_back(0x01); return {};
    case 1: std::get<Alert>(content).marshal(out); return {};
    case 2: return std::get<Handshake>(content).marshal(out);
    default: {
      const auto& d = std::get<ApplicationData>(content).data;
      out.insert(out.end(), d.begin(), d.end());
      return {};
    }
  }
}

Result<RecordLayer> RecordLayer::unmarshal(std::span<const uint8_t> in) {
  auto h = RecordLayerHeader::unmarshal(in);
  if (!h) return fail(h.error());
  auto body = in.subspan(kRecordLayerHeaderSize);
  // The body is cut to the declared length; a shorter input keeps what it has.
  if (body.size() > h->length) body = body.first(h->length);
  // Dispatches on the header's type, so an Invalid code falls to the default error.
  switch (h->content_type) {
    case ContentType::ChangeCipherSpec:
      if (body.empty()) return fail(Error::unexpected_eof());
      // Any byte other than 0x01 is refused.
      if (body[0] != 0x01) return fail(Error::Kind::ErrInvalidCipherSpec);
      return RecordLayer(*h, ChangeCipherSpec{});
    case ContentType::Alert: {
      auto a = Alert::unmarshal(body);
      if (!a) return fail(a.error());
      return RecordLayer(*h, *a);
    }
    case ContentType::Handshake: {
      auto hs = Handshake::unmarshal(body);
      if (!hs) return fail(hs.error());
      return RecordLayer(*h, std::move(*hs));
    }
    case ContentType::ApplicationData:
      return RecordLayer(*h, ApplicationData{std::vector<uint8_t>(body.begin(), body.end())});
    default: return fail(Error::other("Invalid Content Type"));
  }
}

}  // namespace dtls
