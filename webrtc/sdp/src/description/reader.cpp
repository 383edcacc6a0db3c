// The SDP reader: a state machine over line kinds that accepts the line order of RFC 4566 and
// nothing else, bounded in every dimension a peer controls.
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "sdp/src/description/session.hpp"
#include "sdp/src/util/text.hpp"

namespace sdp {

namespace {

using text::fields;

// Parses session description text into a SessionDescription with a state machine that advances one
// line per step. run refuses text over the byte limit, then calls step until it yields Done. Each
// step reads a two-byte key with read_type and picks a handler by the current State; the handler
// reads the rest of the line with read_value, fills d_ and returns the next State. Any key the
// current State does not allow ends the parse with an error, so the line order the States encode
// is enforced. Counts of entries a sender controls are checked against the ReaderLimits the Lexer
// holds by reference.
enum class State {
  Start,
  AfterVersion,
  AfterOrigin,
  AfterSessionName,
  AfterInformation,
  AfterUri,
  AfterEmail,
  AfterPhone,
  AfterConnection,
  TimePart,
  AfterZones,
  AfterKey,
  MediaSection,
  Done,
};

// Maps the parse-int failure kind onto the sdp Error, so every numeric field reports the same
// error kind.
Error parse_int_error(util::Error::ParseIntKind k) { return Error::parse_int(k); }

// Every numeric field goes through here; the callers' FL_TRY passes a failure up as the parse
// result.
template <class T>
Result<T> integer(std::string_view s) {
  auto v = text::parse_int<T>(s);
  if (!v) return std::unexpected(parse_int_error(v.error()));
  return *v;
}

// A time value of "r=" and "z=": a number with an optional unit letter d, h, m or s.
Result<int64_t> time_units(std::string_view s) {
  // Example: "2h" sets mult to 3600 and leaves num "2", giving 7200; "90" has no unit, so mult
  // stays 1 and the result is 90.
  int64_t mult = 1;
  std::string_view num = s;
  if (!s.empty()) {
    switch (s.back()) {
      case 'd': mult = 86400; break;
      case 'h': mult = 3600; break;
      case 'm': mult = 60; break;
      case 's': mult = 1; break;
      default: break;
    }
    // Only the four unit letters are stripped, so "5x" reaches integer with the letter still in
    // it.
    if (s.back() == 'd' || s.back() == 'h' || s.back() == 'm' || s.back() == 's') num.remove_suffix(1);
  }
  int64_t n = FL_TRY(integer<int64_t>(num));
  int64_t out = 0;
  // A product that does not fit in 64 bits, such as a huge count of days, is refused with the
  // whole text rather than wrapping.
  if (__builtin_mul_overflow(n, mult, &out)) return std::unexpected(Error::invalid_value(std::string(s)));
  return out;
}

// One Lexer parses one text: it holds the cursor into the borrowed text and the description being
// built, and run moves d_ out at the end.
class Lexer {
 public:
  Lexer(std::string_view text, const ReaderLimits& limits) : text_(text), limits_(limits) {}

  Result<SessionDescription> run() {
    // Checked before any line is read, so no part of an oversized text is parsed.
    if (text_.size() > limits_.max_text_bytes) {
      return std::unexpected(Error::invalid_syntax(
          fmt::format("description of {} bytes is larger than the limit of {} bytes", text_.size(),
                      limits_.max_text_bytes)));
    }
    State s = State::Start;
    while (s != State::Done) s = FL_TRY(step(s));
    return std::move(d_);
  }

 private:
  // The next line's key ("v=", ...), or an empty text at the end.
  Result<std::string_view> read_type() {
    // Blank lines between entries are skipped; only '\n' advances the line count used in error
    // messages.
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
      if (text_[pos_] == '\n') ++line_no_;
      ++pos_;
    }
    // An empty key means the text is used up; step treats it as the end of the description.
    if (pos_ >= text_.size()) return std::string_view();
    cur_line_ = line_no_;
    // The key runs up to and including the first '='; with no '=' it is the whole rest of the
    // text.
    size_t eq = text_.find('=', pos_);
    size_t end = eq == std::string_view::npos ? text_.size() : eq + 1;
    // A key longer than the line limit is refused here, before it is copied into an error message.
    if (end - pos_ > limits_.max_line_bytes) {
      return std::unexpected(Error::invalid_syntax(
          fmt::format("line {} has no key within {} bytes", cur_line_, limits_.max_line_bytes)));
    }
    std::string_view read = text_.substr(pos_, end - pos_);
    // A valid key is one character plus '=' (e.g. "v="). Anything else is reported as a UTF-8
    // error if its bytes are not valid UTF-8, otherwise as a syntax error carrying the key.
    if (read.size() != 2) return std::unexpected(not_utf8(read).value_or(Error::invalid_syntax(std::string(read))));
    pos_ = end;
    return read;
  }

  static std::optional<Error> not_utf8(std::string_view bytes) {
    auto bad = text::check_utf8(bytes);
    if (!bad) return std::nullopt;
    return Error::utf8(util::Error::Utf8Failure{std::vector<uint8_t>(bytes.begin(), bytes.end()), bad->valid_up_to,
                                                bad->error_len});
  }

  // The rest of the line without surrounding white space.
  Result<std::string_view> read_value(std::string_view key) {
    // The value runs through the '\n', which is consumed; the last line may end without one.
    size_t lf = text_.find('\n', pos_);
    size_t end = lf == std::string_view::npos ? text_.size() : lf + 1;
    std::string_view raw = text_.substr(pos_, end - pos_);
    // The key's length is added, so the limit applies to the whole line.
    if (raw.size() + key.size() > limits_.max_line_bytes) {
      return std::unexpected(Error::invalid_syntax(fmt::format("line {} ({}) is longer than {} bytes", cur_line_, key,
                                                               limits_.max_line_bytes)));
    }
    if (text::check_utf8(raw)) return std::unexpected(Error::invalid_utf8_stream());
    pos_ = end;
    // line_no_ moves only when a newline was consumed, keeping cur_line_ right for the next key.
    if (lf != std::string_view::npos) ++line_no_;
    return text::trim(raw);
  }

  Error over_limit(std::string_view what, size_t limit, std::string_view key) const {
    return Error::invalid_syntax(fmt::format("line {} ({}): more than {} {}", cur_line_, key, limit, what));
  }

  static Error framed(std::string_view key, std::string_view value) {
    return Error::invalid_syntax(fmt::format("`{}{}`", key, value));
  }

  Result<State> step(State s) {
    std::string_view key = FL_TRY(read_type());
    // Refusal names the key itself, or its UTF-8 failure when its bytes are not valid UTF-8.
    auto refuse = [&]() -> Result<State> {
      return std::unexpected(not_utf8(key).value_or(Error::invalid_syntax(std::string(key))));
    };
    const bool end = key.empty();
    switch (s) {
      // An empty text gets here with an empty key and is refused, since "v=" must come first.
      case State::Start:
        if (key == "v=") return version(key);
        return refuse();
      case State::AfterVersion:
        if (key == "o=") return origin(key);
        return refuse();
      case State::AfterOrigin:
        if (key == "s=") {
          d_.session_name = std::string(FL_TRY(read_value(key)));
          return State::AfterSessionName;
        }
        return refuse();
      case State::AfterSessionName:
      case State::AfterInformation:
      case State::AfterUri:
      case State::AfterEmail:
      case State::AfterPhone: {
        // Optional session lines, each at most once and in this order.
        int rank = static_cast<int>(s) - static_cast<int>(State::AfterSessionName);
        if (key == "i=" && rank < 1) {
          d_.session_information = std::string(FL_TRY(read_value(key)));
          return State::AfterInformation;
        }
        if (key == "u=" && rank < 2) return uri(key);
        if (key == "e=" && rank < 3) {
          d_.email_address = std::string(FL_TRY(read_value(key)));
          return State::AfterEmail;
        }
        if (key == "p=" && rank < 4) {
          d_.phone_number = std::string(FL_TRY(read_value(key)));
          return State::AfterPhone;
        }
        // "c=" and "b=" both lead to AfterConnection, which accepts no "c=", so a "c=" after a
        // session "b=" is refused.
        if (key == "c=") {
          d_.connection_information = FL_TRY(connection(key));
          return State::AfterConnection;
        }
        if (key == "b=") {
          FL_TRY(bandwidth(key, d_.bandwidth));
          return State::AfterConnection;
        }
        // The end of text is not accepted before this point, so a description needs at least one
        // "t=" line.
        if (key == "t=") return timing(key);
        return refuse();
      }
      case State::AfterConnection:
        if (key == "b=") {
          FL_TRY(bandwidth(key, d_.bandwidth));
          return State::AfterConnection;
        }
        if (key == "t=") return timing(key);
        return refuse();
      // The fallthroughs chain the later sections: TimePart accepts t, r and z, then k, a and m;
      // AfterZones accepts k, a and m; AfterKey accepts only a and m.
      case State::TimePart:
        if (end) return State::Done;
        if (key == "t=") return timing(key);
        if (key == "r=") return repeat(key);
        if (key == "z=") return zones(key);
        [[fallthrough]];
      case State::AfterZones:
        if (end) return State::Done;
        if (key == "k=") {
          d_.encryption_key = std::string(FL_TRY(read_value(key)));
          return State::AfterKey;
        }
        [[fallthrough]];
      case State::AfterKey:
        if (end) return State::Done;
        if (key == "a=") {
          // Session attributes pass no counter, so candidates are limited only inside media
          // sections.
          FL_TRY(attribute(key, d_.attributes, nullptr));
          return State::AfterKey;
        }
        if (key == "m=") return media(key);
        return refuse();
      case State::MediaSection: {
        if (end) return State::Done;
        if (key == "m=") return media(key);
        // MediaSection is reached only through media, which has pushed a section, so back() has an
        // element.
        auto& m = d_.media_descriptions.back();
        if (key == "i=") {
          m.media_title = std::string(FL_TRY(read_value(key)));
        } else if (key == "c=") {
          m.connection_information = FL_TRY(connection(key));
        } else if (key == "b=") {
          FL_TRY(bandwidth(key, m.bandwidth));
        } else if (key == "k=") {
          m.encryption_key = std::string(FL_TRY(read_value(key)));
        } else if (key == "a=") {
          FL_TRY(attribute(key, m.attributes, &candidates_));
        } else {
          return refuse();
        }
        return State::MediaSection;
      }
      case State::Done: return State::Done;
    }
    // Reached only for a State value outside the enumerators.
    return refuse();
  }

  Result<State> version(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    uint32_t n = FL_TRY(integer<uint32_t>(v));
    // Only version 0 is accepted.
    if (n != 0) return std::unexpected(Error::invalid_syntax(std::string(v)));
    return State::AfterVersion;
  }

  Result<State> origin(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    auto f = fields(v);
    // The six origin fields are username, session id, session version, network type, address type
    // and address.
    if (f.size() != 6) return std::unexpected(framed(key, v));
    d_.origin.session_id = FL_TRY(integer<uint64_t>(f[1]));
    d_.origin.session_version = FL_TRY(integer<uint64_t>(f[2]));
    if (f[3] != "IN") return std::unexpected(Error::invalid_value(std::string(f[3])));
    if (f[4] != "IP4" && f[4] != "IP6") return std::unexpected(Error::invalid_value(std::string(f[4])));
    d_.origin.username = std::string(f[0]);
    d_.origin.network_type = std::string(f[3]);
    d_.origin.address_type = std::string(f[4]);
    d_.origin.unicast_address = std::string(f[5]);
    return State::AfterOrigin;
  }

  Result<State> uri(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    // The normalized form is what d_.uri keeps, not the text as sent.
    auto parsed = boost::urls::parse_uri(v);
    if (!parsed) return std::unexpected(Error::parse_url(parsed.error().message()));
    boost::urls::url u(*parsed);
    u.normalize();
    d_.uri = std::string(u.buffer());
    return State::AfterUri;
  }

  Result<ConnectionInformation> connection(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    auto f = fields(v);
    // A third field is stored whole as the address, with both optional parts left empty; fields
    // after it are ignored.
    if (f.size() < 2) return std::unexpected(framed(key, v));
    if (f[0] != "IN") return std::unexpected(Error::invalid_value(std::string(f[0])));
    if (f[1] != "IP4" && f[1] != "IP6") return std::unexpected(Error::invalid_value(std::string(f[1])));
    ConnectionInformation c{std::string(f[0]), std::string(f[1]), std::nullopt};
    if (f.size() >= 3) c.address = ConnectionAddress{std::string(f[2]), std::nullopt, std::nullopt};
    return c;
  }

  Result<void> bandwidth(std::string_view key, std::vector<Bandwidth>& into) {
    std::string_view v = FL_TRY(read_value(key));
    // Bandwidth lines share the time-entry limit, checked per session or media section.
    if (into.size() >= limits_.max_time_entries) return std::unexpected(over_limit("bandwidth lines", limits_.max_time_entries, key));
    auto parts = text::split(v, ':');
    if (parts.size() != 2) return std::unexpected(framed(key, v));
    Bandwidth b;
    std::string_view type = parts[0];
    if (type.starts_with("X-")) {
      b.experimental = true;
      while (type.starts_with("X-")) type.remove_prefix(2);
    } else if (type != "CT" && type != "AS" && type != "TIAS") {
      return std::unexpected(Error::invalid_value(std::string(type)));
    }
    b.bandwidth_type = std::string(type);
    b.bandwidth = FL_TRY(integer<uint64_t>(parts[1]));
    into.push_back(std::move(b));
    return {};
  }

  Result<State> timing(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    if (d_.time_descriptions.size() >= limits_.max_time_entries)
      return std::unexpected(over_limit("time descriptions", limits_.max_time_entries, key));
    auto f = fields(v);
    // Fields after the start and stop times are ignored.
    if (f.size() < 2) return std::unexpected(framed(key, v));
    TimeDescription t;
    t.timing.start_time = FL_TRY(integer<uint64_t>(f[0]));
    t.timing.stop_time = FL_TRY(integer<uint64_t>(f[1]));
    d_.time_descriptions.push_back(std::move(t));
    return State::TimePart;
  }

  Result<State> repeat(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    auto f = fields(v);
    if (f.size() < 3) return std::unexpected(framed(key, v));
    // TimePart is reached only after a "t=" line, so this error is not reached through step.
    if (d_.time_descriptions.empty()) return std::unexpected(Error(ErrorKind::SdpEmptyTimeDescription));
    auto& last = d_.time_descriptions.back();
    // f.size() is at least 3 here, so the offset count f.size() - 2 cannot wrap.
    if (last.repeat_times.size() >= limits_.max_time_entries || f.size() - 2 > limits_.max_time_entries)
      return std::unexpected(over_limit("repeat times or offsets", limits_.max_time_entries, key));
    RepeatTime r;
    r.interval = FL_TRY(time_units(f[0]));
    r.duration = FL_TRY(time_units(f[1]));
    // Example: "r=7d 1h 0 25h" gives interval 604800, duration 3600 and offsets 0 and 90000.
    for (size_t i = 2; i < f.size(); ++i) r.offsets.push_back(FL_TRY(time_units(f[i])));
    last.repeat_times.push_back(std::move(r));
    return State::TimePart;
  }

  Result<State> zones(std::string_view key) {
    std::string_view v = FL_TRY(read_value(key));
    auto f = fields(v);
    // Fields come in pairs of adjustment time and offset: "z=2882844526 1h" gives one zone with
    // offset 3600. A "z=" line with no fields adds no zones.
    if (f.size() % 2 != 0) return std::unexpected(framed(key, v));
    if (f.size() / 2 > limits_.max_time_entries)
      return std::unexpected(over_limit("time zones", limits_.max_time_entries, key));
    for (size_t i = 0; i < f.size(); i += 2) {
      TimeZone z;
      z.adjustment_time = FL_TRY(integer<uint64_t>(f[i]));
      z.offset = FL_TRY(time_units(f[i + 1]));
      d_.time_zones.push_back(z);
    }
    return State::AfterZones;
  }

  // `candidates` counts the "candidate" attributes of the current media section.
  Result<void> attribute(std::string_view key, std::vector<Attribute>& into, size_t* candidates) {
    std::string_view v = FL_TRY(read_value(key));
    if (into.size() >= limits_.max_attributes_per_part)
      return std::unexpected(over_limit("attributes", limits_.max_attributes_per_part, key));
    // Splits at the first colon only: "rtpmap:96 opus/48000/2" gives key "rtpmap" and value "96
    // opus/48000/2"; a line without a colon is a key alone.
    size_t colon = v.find(':');
    Attribute a;
    if (colon == std::string_view::npos) {
      a.key = std::string(v);
    } else {
      a.key = std::string(v.substr(0, colon));
      a.value = std::string(v.substr(colon + 1));
    }
    // The counter is raised before the check, so the candidate that passes the limit is the one
    // refused.
    if (candidates && a.key == "candidate" && ++*candidates > limits_.max_candidates_per_section)
      return std::unexpected(over_limit("candidates in one media section", limits_.max_candidates_per_section, key));
    into.push_back(std::move(a));
    return {};
  }

  Result<State> media(std::string_view key) {
    static constexpr std::array<std::string_view, 6> kMedia = {"audio", "video", "text", "application", "message", "image"};
    // "TCP": SCTP over DTLS over TCP (RFC 8841 4.1), RTP over TCP (RFC 4571).
    static constexpr std::array<std::string_view, 11> kProtos = {"UDP", "RTP",  "AVP",  "SAVP", "SAVPF", "TLS",
                                                                 "DTLS", "SCTP", "AVPF", "udptl", "TCP"};
    std::string_view v = FL_TRY(read_value(key));
    if (d_.media_descriptions.size() >= limits_.max_media_sections)
      return std::unexpected(over_limit("media sections", limits_.max_media_sections, key));
    auto f = fields(v);
    if (f.size() < 4) return std::unexpected(framed(key, v));
    if (std::find(kMedia.begin(), kMedia.end(), f[0]) == kMedia.end())
      return std::unexpected(Error::invalid_value(std::string(f[0])));
    MediaDescription m;
    m.media_name.media = std::string(f[0]);
    auto port = text::split(f[1], '/');
    // "9/2" gives port 9 and range 2.
    m.media_name.port.value = FL_TRY(integer<uint16_t>(port[0]));
    if (port.size() > 1) m.media_name.port.range = FL_TRY(integer<int32_t>(port[1]));
    // Each '/'-separated protocol, as in "UDP/TLS/RTP/SAVPF", must be a listed one; the error
    // shows the whole protocol field.
    for (auto p : text::split(f[2], '/')) {
      if (std::find(kProtos.begin(), kProtos.end(), p) == kProtos.end())
        return std::unexpected(Error::invalid_value(std::string(f[2])));
      m.media_name.protos.emplace_back(p);
    }
    // Format tokens are kept without checking.
    for (size_t i = 3; i < f.size(); ++i) m.media_name.formats.emplace_back(f[i]);
    d_.media_descriptions.push_back(std::move(m));
    // Each media section starts its own candidate count.
    candidates_ = 0;
    return State::MediaSection;
  }

  // Borrowed, not copied: values reach d_ only as copied strings, so nothing in the result points
  // into it.
  std::string_view text_;
  const ReaderLimits& limits_;
  size_t pos_ = 0;
  size_t line_no_ = 1;  // of the cursor
  // Set when a key is read, so errors for its value name the line where that key began.
  size_t cur_line_ = 1;  // of the line being read
  size_t candidates_ = 0;
  SessionDescription d_;
};

}  // namespace

Result<SessionDescription> SessionDescription::unmarshal(std::string_view text, const ReaderLimits& limits) {
  return Lexer(text, limits).run();
}

Result<SessionDescription> SessionDescription::unmarshal(std::span<const uint8_t> bytes, const ReaderLimits& limits) {
  // The bytes are viewed as characters without copying; UTF-8 is checked line by line during
  // parsing.
  return unmarshal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

}  // namespace sdp
