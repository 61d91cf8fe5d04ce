// The write loop: packs stream data (by priority), datagrams and control frames into packets
// and hands them to the caller's sink.
#include <algorithm>

#include "platform/net/detail/connection_core_state.h"
#include "platform/net/detail/udp_payload.h"

namespace vorel::net::detail {
namespace {

constexpr size_t kMaxVecs = 16;
constexpr size_t kMaxBurst = 64;
// The library's send quantum is 64 KiB, a single packet on loopback: bursts of one packet left
// a bulk transfer waiting on a wake-up for each.
constexpr size_t kMinBurst = 4;

// The unsent bytes of `stream` as iovecs starting at its send offset.
size_t unsent_vecs(const StreamState& stream, ngtcp2_vec* vecs) {
  size_t count = 0;
  uint64_t offset = stream.chunks_base;
  for (const auto& chunk : stream.chunks) {
    uint64_t end = offset + chunk.size();
    if (end > stream.sent) {
      size_t skip = stream.sent > offset ? size_t(stream.sent - offset) : 0;
      vecs[count].base = const_cast<uint8_t*>(chunk.data() + skip);
      vecs[count].len = chunk.size() - skip;
      if (++count == kMaxVecs) break;
    }
    offset = end;
  }
  return count;
}

// The streams with something to send, highest priority first (ties in stream order), and which
// of them this flush has set aside (flow control, or the peer stopped them).
struct ReadyStreams {
  std::vector<std::shared_ptr<StreamState>> streams;
  std::vector<bool> set_aside;

  bool can_send(size_t i) const { return !set_aside[i] && streams[i]->has_unsent(); }

  // The index of the stream for the next packet: the first that can send in the highest
  // priority that has one. With fair scheduling the streams of that priority take turns packet
  // by packet, the search starting at `turn`; without, the first keeps the connection until it
  // is done. streams.size() when none can send.
  size_t pick(bool fair, size_t turn) const {
    size_t first = 0;
    while (first < streams.size() && !can_send(first)) ++first;
    if (first == streams.size() || !fair) return first;
    size_t end = first;
    while (end < streams.size() && streams[end]->priority == streams[first]->priority) ++end;
    const size_t group = end - first;
    const size_t start = turn > first ? turn - first : 0;
    for (size_t i = 0; i < group; ++i) {
      size_t at = first + (start + i) % group;
      if (can_send(at)) return at;
    }
    return first;
  }
};

}  // namespace

// Bursts are bounded by the send quantum; after a full one the caller writes the rest later,
// so that received packets and other connections get their turn in between. There is no pacing
// between bursts: on the request/response traffic this transport mostly carries, ngtcp2's
// pacing held each answer back until a timer fired, which halved the calls per second, and bulk
// transfers ran no faster with it.
bool ConnectionCore::write(DatagramSink& sink, Timestamp now) {
  CoreState& st = *state_;
  if (!st.close_packet.empty()) {
    // Our CONNECTION_CLOSE goes out once; the connection writes nothing else any more.
    std::span<uint8_t> buffer = sink.buffer();
    const size_t length = std::min(buffer.size(), st.close_packet.size());
    std::copy_n(st.close_packet.begin(), length, buffer.begin());
    sink.commit(length);
    st.udp_tx += length;
    st.close_packet.clear();
    return false;
  }
  if (st.is_closed()) return false;
  now = st.clock(now);
  st.flush_due = kNever;  // whatever was put off goes out now
  size_t max_payload = st.packet_room();
  size_t max_packets = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(st.conn) / max_payload,
                                          kMinBurst, kMaxBurst);
  size_t packets = 0;
  if (!st.write_streams(sink, now, max_packets, packets)) {
    write(sink, now);  // the failure's CONNECTION_CLOSE
    return false;
  }
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(st.conn, &stat);
  if (stat.congestion_recovery_start_ts != UINT64_MAX &&
      stat.congestion_recovery_start_ts != st.last_recovery_start) {
    st.last_recovery_start = stat.congestion_recovery_start_ts;
    ++st.congestion_events;
  }
  return packets == max_packets;
}

size_t CoreState::packet_room() const {
  const size_t largest = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  return handshake_confirmed ? largest : std::min(largest, kMaxUdpPayload);
}

bool CoreState::write_streams(DatagramSink& sink, Timestamp ts, size_t max_packets,
                              size_t& packets) {
  // Shared: a stream may close (and leave the table) inside an ngtcp2 call below.
  ReadyStreams ready;
  for (auto& [id, stream] : streams) {
    if (stream->has_send && stream->has_unsent() && !stream->blocked && !stream->send_reset &&
        !stream->send_done) {
      ready.streams.push_back(stream);
    }
  }
  std::stable_sort(ready.streams.begin(), ready.streams.end(),
                   [](const auto& a, const auto& b) { return a->priority > b->priority; });
  ready.set_aside.assign(ready.streams.size(), false);
  const bool fair = setup.transport.send_fairness;
  size_t turn = 0;  // with fair scheduling: where the next packet's search starts
  size_t max_payload = packet_room();
  ngtcp2_vec vecs[kMaxVecs];
  ngtcp2_path_storage path_storage;

  while (packets < max_packets) {
    const std::span<uint8_t> buffer = sink.buffer();
    uint8_t* slot = buffer.data();
    const size_t room = std::min(buffer.size(), max_payload);
    ngtcp2_path_storage_zero(&path_storage);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize nwrite;
    ngtcp2_ssize consumed = -1;
    StreamState* stream = nullptr;

    if (!datagrams_out.empty()) {
      auto& datagram = datagrams_out.front();
      ngtcp2_vec vec{datagram.data(), datagram.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &path_storage.path, &info, slot, room,
                                           &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           datagram_seq, &vec, 1, ts);
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Sent, or can never fit: either way it leaves the queue.
        datagrams_out_bytes -= datagram.size();
        datagrams_out.pop_front();
        ++datagram_seq;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
    } else {
      const size_t picked = ready.pick(fair, turn);
      stream = picked < ready.streams.size() ? ready.streams[picked].get() : nullptr;
      size_t count = stream ? unsent_vecs(*stream, vecs) : 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      bool all_data = stream && stream->sent + [&] {
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) total += vecs[i].len;
        return total;
      }() == stream->written;
      if (stream && stream->fin_queued && all_data) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      nwrite = ngtcp2_conn_writev_stream(conn, &path_storage.path, &info, slot, room,
                                         &consumed, flags, stream ? stream->id : -1,
                                         count ? vecs : nullptr, count, ts);
      if (stream && consumed >= 0) {
        stream->sent += uint64_t(consumed);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->written) {
          stream->fin_sent = true;
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        ready.set_aside[picked] = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!stream->send_reset) {
          // Not shut by us: the peer sent STOP_SENDING. Writers must fail, not wait forever.
          stream->peer_stopped = true;
          events.send_side_changed(*stream);
        }
        ready.set_aside[picked] = true;
        continue;
      }
      if (stream && nwrite > 0) turn = picked + 1;  // the next packet starts with the next stream
    }
    if (nwrite < 0) {
      fail_with(int(nwrite), ts);
      return false;
    }
    if (nwrite == 0) break;  // congestion-limited, or nothing left
    sink.commit(size_t(nwrite));
    udp_tx += size_t(nwrite);
    ++packets;
  }
  return true;
}

}  // namespace vorel::net::detail
