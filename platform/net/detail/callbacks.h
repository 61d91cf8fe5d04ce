// Fills ngtcp2's callback table for a client or server connection. Net-private.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace vorel::net::detail {

void install_callbacks(ngtcp2_callbacks& callbacks, bool server);

}  // namespace vorel::net::detail
