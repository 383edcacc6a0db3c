#include "interceptor/src/twcc/recorder.hpp"

#include <algorithm>

namespace interceptor {

namespace {

using Symbol = rtcp::SymbolTypeTcc;

constexpr int64_t kMinDelta = -8'192'249;  // deltas whose 250 us tick count fits 16 bits
constexpr int64_t kMaxDelta = 8'191'999;
constexpr size_t kMaxRun = 8191;
constexpr size_t kMaxStatusCount = 0xFFFF;

// The open packet status chunk. While it holds one symbol only it is kept as a run (symbol and
// length), so that a long gap is added a chunk at a time rather than a status at a time; a mixed
// chunk never holds more than 14 statuses.
class OpenChunk {
 public:
  bool empty() const { return size() == 0; }

  // Adds `count` statuses x, as that many single additions would.
  void add(Symbol x, size_t count, std::vector<rtcp::PacketStatusChunk>& done) {
    while (count > 0) {
      // A run of x below the longest run takes more x without closing: all of them at once.
      if (!mixed_ && (run_ == 0 || run_symbol_ == x) && run_ < kMaxRun) {
        const size_t take = std::min(count, kMaxRun - run_);
        run_symbol_ = x;
        run_ += take;
        has_large_ = x == Symbol::PacketReceivedLargeDelta;
        count -= take;
        continue;
      }
      add_one(x, done);
      --count;
    }
  }

  rtcp::PacketStatusChunk encode() {
    if (!mixed_) {
      rtcp::RunLengthChunk run{rtcp::StatusChunkTypeTcc::RunLengthChunk, run_symbol_, static_cast<uint16_t>(run_)};
      clear();
      return run;
    }
    const size_t n = statuses_.size();
    if (n == 14) {
      rtcp::StatusVectorChunk v{rtcp::StatusChunkTypeTcc::StatusVectorChunk, rtcp::SymbolSizeTypeTcc::OneBit,
                                std::move(statuses_)};
      clear();
      return v;
    }
    const size_t k = std::min<size_t>(n, 7);
    rtcp::StatusVectorChunk v{rtcp::StatusChunkTypeTcc::StatusVectorChunk, rtcp::SymbolSizeTypeTcc::TwoBit,
                              std::vector<Symbol>(statuses_.begin(), statuses_.begin() + static_cast<long>(k))};
    statuses_.erase(statuses_.begin(), statuses_.begin() + static_cast<long>(k));
    has_large_ = std::find(statuses_.begin(), statuses_.end(), Symbol::PacketReceivedLargeDelta) != statuses_.end();
    if (std::all_of(statuses_.begin(), statuses_.end(), [&](Symbol s) { return s == statuses_.front(); })) {
      // What is left holds one symbol (or nothing): a run again.
      run_ = statuses_.size();
      if (run_ != 0) run_symbol_ = statuses_.front();
      statuses_.clear();
      mixed_ = false;
    }
    return v;
  }

 private:
  size_t size() const { return mixed_ ? statuses_.size() : run_; }
  Symbol front() const { return mixed_ ? statuses_.front() : run_symbol_; }

  void add_one(Symbol x, std::vector<rtcp::PacketStatusChunk>& done) {
    const size_t n = size();
    if (n >= 7 && (n >= 14 || has_large_ || x == Symbol::PacketReceivedLargeDelta) &&
        (n >= kMaxRun || mixed_ || front() != x))
      done.push_back(encode());
    if (!mixed_ && run_ != 0 && run_symbol_ != x) {
      // A run that meets another symbol is below 14 statuses here (a longer one was closed).
      statuses_.assign(run_, run_symbol_);
      run_ = 0;
      mixed_ = true;
    }
    if (mixed_) {
      statuses_.push_back(x);
    } else {
      run_symbol_ = x;
      ++run_;
    }
    if (x == Symbol::PacketReceivedLargeDelta) has_large_ = true;
  }

  void clear() {
    statuses_.clear();
    run_ = 0;
    has_large_ = mixed_ = false;
  }

  bool mixed_ = false;       // the statuses differ: they are in statuses_
  Symbol run_symbol_ = Symbol::PacketNotReceived;  // the one symbol of a run
  size_t run_ = 0;           // the length of a run
  std::vector<Symbol> statuses_;
  bool has_large_ = false;
};

// One feedback packet under construction.
class Feedback {
 public:
  Feedback(uint32_t sender, uint32_t media, uint8_t count) : sender_(sender), media_(media), fb_pkt_count_(count) {}

  void set_base(uint16_t s, int64_t arrival) {
    base_ = next_ = s;
    ref_time_64ms_ = arrival / 64'000;
    last_timestamp_us_ = ref_time_64ms_ * 64'000;
  }

  bool add_received(uint16_t s, int64_t arrival) {
    const int64_t delta = arrival - last_timestamp_us_;
    if (delta < kMinDelta || delta > kMaxDelta) return false;
    // The statuses a packet covers are counted in 16 bits: a gap that would take the count past
    // them leaves for a packet of its own.
    const auto gap = static_cast<uint16_t>(s - next_);
    if (size_t{status_count_} + gap + 1 > kMaxStatusCount) return false;
    chunk_.add(Symbol::PacketNotReceived, gap, chunks_);
    next_ = static_cast<uint16_t>(next_ + gap);
    status_count_ = static_cast<uint16_t>(status_count_ + gap);
    const int64_t units = delta / 250;
    const Symbol status =
        units >= 0 && units <= 255 ? Symbol::PacketReceivedSmallDelta : Symbol::PacketReceivedLargeDelta;
    chunk_.add(status, 1, chunks_);
    deltas_.push_back({status, delta});
    last_timestamp_us_ = arrival;
    ++next_;
    ++status_count_;
    return true;
  }

  rtcp::TransportLayerCc get_rtcp() {
    while (!chunk_.empty()) chunks_.push_back(chunk_.encode());
    rtcp::TransportLayerCc cc;
    cc.sender_ssrc = sender_;
    cc.media_ssrc = media_;
    cc.base_sequence_number = base_;
    cc.packet_status_count = status_count_;
    cc.reference_time = static_cast<uint32_t>(ref_time_64ms_);
    cc.fb_pkt_count = fb_pkt_count_;
    cc.packet_chunks = std::move(chunks_);
    cc.recv_deltas = std::move(deltas_);
    return cc;
  }

 private:
  uint32_t sender_;
  uint32_t media_;
  uint8_t fb_pkt_count_;
  uint16_t base_ = 0;
  uint16_t next_ = 0;
  uint16_t status_count_ = 0;
  int64_t ref_time_64ms_ = 0;
  int64_t last_timestamp_us_ = 0;
  OpenChunk chunk_;
  std::vector<rtcp::PacketStatusChunk> chunks_;
  std::vector<rtcp::RecvDelta> deltas_;
};

}  // namespace

void TwccRecorder::record(uint32_t media_ssrc, uint16_t sequence_number, int64_t arrival_time_us) {
  media_ssrc_ = media_ssrc;
  received_.push_back({arrival_time_us, unwrapper_.unwrap(util::Serial<16>(sequence_number))});
}

std::vector<rtcp::TransportLayerCc> TwccRecorder::build_feedback_packets() {
  std::vector<rtcp::TransportLayerCc> out;
  if (received_.size() < 2) return out;
  std::stable_sort(received_.begin(), received_.end(),
                   [](const PacketInfo& a, const PacketInfo& b) { return a.sequence_number < b.sequence_number; });
  // A number seen twice is reported once: a second entry would make the status walk go all the
  // way round the 16-bit space.
  received_.erase(std::unique(received_.begin(), received_.end(),
                              [](const PacketInfo& a, const PacketInfo& b) { return a.sequence_number == b.sequence_number; }),
                  received_.end());

  auto open = [this] { return Feedback(sender_ssrc_, media_ssrc_, fb_pkt_count_++); };
  Feedback f = open();
  f.set_base(static_cast<uint16_t>(received_.front().sequence_number), received_.front().arrival_time);
  for (const auto& p : received_) {
    const auto s = static_cast<uint16_t>(p.sequence_number);
    if (f.add_received(s, p.arrival_time)) continue;
    out.push_back(f.get_rtcp());
    f = open();
    f.set_base(s, p.arrival_time);
    f.add_received(s, p.arrival_time);
  }
  received_.clear();
  out.push_back(f.get_rtcp());
  return out;
}

void TwccRecorder::reset(uint32_t sender_ssrc) { *this = TwccRecorder(sender_ssrc); }

}  // namespace interceptor
