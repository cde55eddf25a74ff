#pragma once

// The few error shapes the engine code builds over and over.

#include <cstdint>

#include "korvelant/protocol/tunnel_error.hpp"

namespace korvelant::runtime::engine_detail {

using protocol::TunnelError;
using protocol::TunnelFailureKind;
using protocol::TunnelStage;

inline TunnelError engine_error(TunnelStage stage) { return TunnelError::of(TunnelFailureKind::engine, stage); }
inline TunnelError repair_error() { return engine_error(TunnelStage::engine_repair); }
// The program's own setup is unusable: the manifest or the executable's directory.
inline TunnelError preflight_error() { return TunnelError::of(TunnelFailureKind::unavailable, TunnelStage::launch_preflight); }
inline TunnelError with_errno(TunnelError error, int err) {
    return error.with_native_code(static_cast<std::uint32_t>(err));
}

}  // namespace korvelant::runtime::engine_detail
