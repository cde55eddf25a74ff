// The work every control frame and every start-up repeats: reading and writing the records of the
// control channel, and reading the embedded engine manifest.

#include <benchmark/benchmark.h>

#include "korvelant/core/encoding.hpp"
#include "korvelant/protocol/frame_codec.hpp"
#include "korvelant/protocol/manifest.hpp"
#include "korvelant/protocol/messages.hpp"
#include "korvelant/protocol/session_request.hpp"

namespace {

using namespace korvelant;

// Builds one ready status with the interface name, all three flags and both lease fields filled
// in, so the benchmarks below encode and decode more than default values.
protocol::TunnelStatus ready_status() {
    protocol::TunnelStatus status;
    status.interface_name = "korvelant0";
    status.ready = status.tcp_verified = status.udp_verified = true;
    status.lease_expires_at = core::UtcTime::from_civil(2026, 12, 14, 10, 0, 5, 250'000'000);
    status.lease_valid_for_ms = 599'750;
    return status;
}

// The event is built once outside the loop, so each iteration times only encode_frame, and
// DoNotOptimize keeps the frame from being dropped as unused.
void encode_status_frame(benchmark::State& state) {
    const protocol::Event event = protocol::StatusEvent{ready_status()};
    for (auto _ : state) {
        auto frame = protocol::encode_frame(event);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(encode_status_frame);

// Starts from encode_body's output, since decode_frame_body takes a frame body rather than a whole
// frame; the bytes view points into body, which must outlive the loop.
void decode_status_body(benchmark::State& state) {
    const core::SecretString body = protocol::encode_body(protocol::Event{protocol::StatusEvent{ready_status()}});
    const auto bytes = core::as_bytes(body.view());
    for (auto _ : state) {
        auto event = protocol::decode_frame_body<protocol::Event>(bytes);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(decode_status_body);

void decode_session_key(benchmark::State& state) {
    const std::string text = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    for (auto _ : state) {
        auto key = protocol::decode_key32(text);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(decode_session_key);

// Each iteration fetches the embedded manifest text again, so the time covers fetching that text
// as well as parsing it.
void parse_embedded_manifest(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest = protocol::parse_manifest(protocol::embedded_manifest_text());
        benchmark::DoNotOptimize(manifest);
    }
}
BENCHMARK(parse_embedded_manifest);

}  // namespace
