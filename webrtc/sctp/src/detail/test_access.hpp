// The one way tests and benchmarks reach what an association and its streams keep hidden.
#pragma once

#include <cstdint>

#include "sctp/src/association/association.hpp"
#include "sctp/src/association/detail/association_internal.hpp"
#include "sctp/src/stream/stream.hpp"

namespace sctp::detail {

struct TestAccess {
  static AssociationInternal& internal(const Association& a) { return *a.internal_; }
  static bool release_buffer(Stream& s, int64_t n) { return s.release_buffer(n); }
  static const ReassemblyQueue& reassembly_queue(Stream& s) { return s.reassembly_queue(); }
  // What the stream counts in the association's receive window (its chunks, and itself).
  static size_t held_cost(const Stream& s) { return s.held_cost(); }
  // Queues a fragment made by hand on `s` as its writer would: counted in its buffered amount
  // and, as the message's last fragment, in its queued messages (a peer stack that sends one
  // fragment of a message and the rest later, or never).
  static util::awaitable<bool> queue_fragment(std::shared_ptr<Stream> s, ChunkPayloadData c) {
    c.stream_identifier = s->stream_identifier();
    if (!c.flags) c.flags = std::make_shared<MessageFlags>();
    c.flags->stream_use = s->use();
    s->buffered_amount_ += c.user_data.size();
    if (c.ending_fragment) ++s->unsent_messages_;
    const bool queued = co_await s->shared_->pending_queue.push(std::move(c));
    if (queued) s->shared_->request_flush();
    co_return queued;
  }
};

}  // namespace sctp::detail
