/*
 * Both default hooks accept, so a subclass overrides just the stage it cares about.
 */
#include "platform/net/hooks.h"

namespace vorel::net {

runtime::Task<HookOutcome> EndpointHook::before_connect(ConnectInfo) { co_return HookOutcome::accept(); }
runtime::Task<HookOutcome> EndpointHook::after_handshake(HandshakeInfo) {
  co_return HookOutcome::accept();
}

}  // namespace vorel::net
