// Format parameters of a codec (the text of its SDP fmtp attribute), parsed so that two codecs
// can be compared by what they describe rather than by their text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace webrtc {

class Fmtp {
 public:
  enum class Kind : uint8_t { Generic, H264 };
  using Parameters = std::map<std::string, std::string>;

  virtual ~Fmtp() = default;
  virtual Kind kind() const = 0;
  virtual std::string mime_type() const = 0;
  // The two describe compatible formats.
  virtual bool matches(const Fmtp& other) const = 0;
  // Same kind and identical content.
  virtual bool equals(const Fmtp& other) const = 0;
  // The value of a (lower-case) key.
  std::optional<std::string> parameter(std::string_view key) const;
  const Parameters& parameters() const { return parameters_; }

 protected:
  explicit Fmtp(Parameters p) : parameters_(std::move(p)) {}
  Parameters parameters_;
};

// Any codec but H.264: values of the keys both sides hold must agree, ignoring case.
class GenericFmtp final : public Fmtp {
 public:
  GenericFmtp(std::string mime_type, Parameters p) : Fmtp(std::move(p)), mime_type_(std::move(mime_type)) {}
  Kind kind() const override { return Kind::Generic; }
  std::string mime_type() const override { return mime_type_; }
  bool matches(const Fmtp& other) const override;
  bool equals(const Fmtp& other) const override;

 private:
  std::string mime_type_;  // as given to the parser
};

// H.264: the packetization mode and the profile (the first two bytes of profile-level-id)
// must agree; the level does not matter.
class H264Fmtp final : public Fmtp {
 public:
  explicit H264Fmtp(Parameters p) : Fmtp(std::move(p)) {}
  Kind kind() const override { return Kind::H264; }
  std::string mime_type() const override { return "video/h264"; }
  bool matches(const Fmtp& other) const override;
  bool equals(const Fmtp& other) const override;
};

// Splits the line at ";", trims each piece, splits it at the first "=" (lower-casing the key,
// keeping the value as written); a later key replaces an earlier one. "video/h264" in any case
// gives an H264Fmtp.
std::unique_ptr<Fmtp> parse_fmtp(std::string_view mime_type, std::string_view line);

}  // namespace webrtc
