/*
 * Encodes the ticket frame before opening the stream, so an encoding failure costs no stream. The
 * caller receives the pair only after the whole frame has been written.
 */
#include "core/src/tunnel/open_tunnel.h"

#include <vector>

#include "core/src/framing/frame.h"

namespace vorel::tunnel {

runtime::Task<Result<connection::CoreStreamPair>> open_tunnel(connection::RpcConnection connection,
                                                              tunnel_state::TunnelTicket ticket) {
  std::vector<uint8_t> payload;
  payload.reserve(1 + ticket.size());
  payload.push_back(0);  // subtype: ticket redemption
  payload.insert(payload.end(), ticket.begin(), ticket.end());
  auto frame = framing::encode_frame(payload, framing::FLAG_TUNNEL);
  if (!frame) co_return fail(frame.error());

  auto pair = co_await connection.open_bi();
  if (!pair) co_return fail(pair.error());
  // On failure the pair is not returned; it is destroyed along with this coroutine's frame.
  if (auto written = co_await pair->send.write_all(*frame); !written) {
    co_return fail(written.error());
  }
  co_return std::move(*pair);
}

}  // namespace vorel::tunnel
