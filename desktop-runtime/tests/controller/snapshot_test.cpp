/*
 * Pins down, with exact expected values, how the controller serialises its snapshot, when a relay
 * route counts as usable and how cancel tokens are replaced. The snapshot tests build a
 * ControllerHarness, edit state inside a write_state() scope, then compare to_json of
 * current_snapshot() byte for byte. Key order, null members and time formatting are therefore part
 * of what is tested. The relay route tests are tables that change one thing per row and feed it to
 * relay_route_is_usable, relay_route_from_state and has_relay_route. The cancel token test shows
 * that cancelling flags the installed token in place and that only renewing swaps it.
 */
#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/relay_route.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// The compatibility member a fresh controller reports before any check has run: unchecked,
// unsupported, unknown install and no issues. Both JSON expectations splice it in, so they cannot
// drift apart.
constexpr std::string_view k_pending_compatibility =
    R"({"checked":false,"supported":false,"platform":"linux","arch":"x86_64","discord_detected":false,)"
    R"("install_type":"unknown","summary":"Verificação de compatibilidade pendente.","issues":[]})";

TEST(Snapshot, InitialStateHasNoServerTimeAndThePendingReport) {
    ControllerHarness h;
    const auto snapshot = h.controller->current_snapshot();
    // A fresh controller has seen no server date, so server_time is null. Pairing, account,
    // policy_notice and error_code are also written as null rather than left out.
    EXPECT_EQ(to_json(snapshot),
              std::string{R"({"server_time":null,"app_version":"1.0.0","status":"not_activated",)"
                          R"("status_label":"Não ativado",)"
                          R"("status_detail":"Ative sua conta para conectar o Discord pelo proxy seletivo.",)"
                          R"("healthy":false,"automatic":true,"start_at_login":false,"relaunch_notice_acked":false,)"
                          R"("pairing":null,"compatibility":)"} +
                  std::string{k_pending_compatibility} + R"(,"account":null,"policy_notice":null,"error_code":null})");
    // The typed status and the runtime command's string must agree with the status in the JSON.
    EXPECT_EQ(h.controller->current_status(), DesktopStatus::not_activated);
    EXPECT_EQ(command_status(*h.runtime), "not_activated");
}

TEST(Snapshot, PairingAccountFractionalTimeAndEmptyCode) {
    ControllerHarness h;
    h.set_server_date("Mon, 01 Jan 2024 00:00:00 GMT");
    // server_time is the parsed date header plus the manual clock's advance since then. Midnight
    // plus 1500 ms serialises as 00:00:01.500, always with three fractional digits.
    h.clock->advance(1500ms);
    {
        // The write handle lives only for this block, so it is gone before current_snapshot reads
        // the state.
        auto state = h.controller->write_state();
        state->set_status(DesktopStatus::waiting_for_discord, "Dispositivo ativado", "Pronto.");
        state->pairing = PendingPairing{"AB-12", core::SecretString{"poll-secret"}, "https://korvelant.app/ativar",
                                        *core::Uuid::parse("6F1C3A8E-2B7D-4C1E-9A4F-0D2E5B8C7A91"),
                                        *core::parse_rfc3339("2024-01-01T00:10:00.25Z")};
        state->secrets.device_token = core::SecretString{"device-secret"};
        state->stored.account_email = "ana@example.com";
        state->stored.lease_expires_at = core::parse_rfc3339("2024-01-02T00:00:00Z");
        state->stored.relaunch_notice_acked = true;
        state->policy_notice = "Versão v2 disponível para download.";
        // An empty error_code stays an empty string in the JSON rather than becoming null.
        state->error_code = "";
        state->healthy = true;
    }
    // In the expected text the pairing id appears in lower case although it was parsed from upper
    // case. The .25 expiry is padded to .250, while the lease expiry, which has no fraction, is
    // printed without one.
    const std::string json = to_json(h.controller->current_snapshot());
    EXPECT_EQ(json, std::string{R"({"server_time":"2024-01-01T00:00:01.500Z","app_version":"1.0.0",)"
                                R"("status":"waiting_for_discord","status_label":"Dispositivo ativado",)"
                                R"("status_detail":"Pronto.","healthy":true,"automatic":true,"start_at_login":false,)"
                                R"("relaunch_notice_acked":true,"pairing":{"pairing_id":)"
                                R"("6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91","user_code":"AB-12",)"
                                R"("verification_url":"https://korvelant.app/ativar",)"
                                R"("expires_at":"2024-01-01T00:10:00.250Z"},"compatibility":)"} +
                        std::string{k_pending_compatibility} +
                        R"(,"account":{"email":"ana@example.com","lease_expires_at":"2024-01-02T00:00:00Z"},)"
                        R"("policy_notice":"Versão v2 disponível para download.","error_code":""})");
    // Neither secret may appear anywhere in the serialised text, not just under the members
    // compared above.
    EXPECT_EQ(json.find("poll-secret"), std::string::npos);
    EXPECT_EQ(json.find("device-secret"), std::string::npos);
}

// The account block depends on the device token alone. An email plus a lease token gives no
// account, while a device token with no stored email gives the fixed label and no lease expiry.
TEST(Snapshot, AccountFollowsTheDeviceTokenAlone) {
    ControllerHarness h;
    {
        auto state = h.controller->write_state();
        state->stored.account_email = "ana@example.com";
        state->secrets.lease_token = core::SecretString{"lease"};
    }
    EXPECT_EQ(h.controller->current_snapshot().account, std::nullopt);
    // Each write_state() here is its own statement, so each handle is dropped before the next
    // edit.
    h.controller->write_state()->stored.account_email.reset();
    h.controller->write_state()->secrets.device_token = core::SecretString{"device"};
    EXPECT_EQ(h.controller->current_snapshot().account, (AccountSnapshot{"Conta vinculada", std::nullopt}));
}

// wire_name gives the snake_case form used in JSON and commands; display_name gives a CamelCase
// form.
TEST(Snapshot, StatusNames) {
    EXPECT_EQ(wire_name(DesktopStatus::waiting_for_discord), "waiting_for_discord");
    EXPECT_EQ(display_name(DesktopStatus::waiting_for_discord), "WaitingForDiscord");
    EXPECT_EQ(wire_name(DesktopStatus::checking_compatibility), "checking_compatibility");
    EXPECT_EQ(display_name(DesktopStatus::update_available), "UpdateAvailable");
    EXPECT_EQ(wire_name(DesktopStatus::error), "error");
}

// --- relay route -------------------------------------------------------------------------------------

TEST(RelayRoute, UsableOnlyWithCleanHostAndTokenBeforeTheLeaseEnds) {
    // Every row is judged against this instant. The lease must end strictly after it: expiring
    // exactly now fails, while one nanosecond later passes.
    const auto now = *core::parse_rfc3339("2024-01-01T00:00:00Z");
    struct Case {
        std::string_view name;
        std::string host;
        std::uint16_t port;
        std::string token;
        std::string expires;
        bool usable;
    };
    // Host rules: a space, line feed or carriage return anywhere rejects it, but a tab inside does
    // not. Token rules: inner spaces pass, while a line feed or a token made only of spaces fails.
    // Port 0 also fails.
    const Case cases[] = {
        {"plain", "relay.example", 51820, "lease", "2024-01-01T00:00:01Z", true},
        {"expires exactly now", "relay.example", 51820, "lease", "2024-01-01T00:00:00Z", false},
        {"one nanosecond later", "relay.example", 51820, "lease", "2024-01-01T00:00:00.000000001Z", true},
        {"port 0", "relay.example", 0, "lease", "2024-01-02T00:00:00Z", false},
        {"leading space", " relay.example", 51820, "lease", "2024-01-02T00:00:00Z", false},
        {"space inside", "relay example", 51820, "lease", "2024-01-02T00:00:00Z", false},
        {"tab inside", "relay\texample", 51820, "lease", "2024-01-02T00:00:00Z", true},
        {"line feed in host", "relay\nexample", 51820, "lease", "2024-01-02T00:00:00Z", false},
        {"carriage return in host", "relay.example\r", 51820, "lease", "2024-01-02T00:00:00Z", false},
        {"white-space host", "\t\xE2\x80\x83", 51820, "lease", "2024-01-02T00:00:00Z", false},
        {"space in token", "relay.example", 51820, "lease token", "2024-01-02T00:00:00Z", true},
        {"line feed in token", "relay.example", 51820, "lease\ntoken", "2024-01-02T00:00:00Z", false},
        {"token of spaces", "relay.example", 51820, "   ", "2024-01-02T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        // The row name is attached to any failing expectation in this iteration.
        SCOPED_TRACE(c.name);
        const RelayRoute route{c.host, c.port, core::SecretString{c.token}, *core::parse_rfc3339(c.expires)};
        EXPECT_EQ(relay_route_is_usable(route, now), c.usable);
    }
}

TEST(RelayRoute, FromStateNeedsEveryPartTheServerTimeAndAnActiveLease) {
    // Kept optional so that passing std::nullopt below can stand for a missing server time.
    const auto now = core::parse_rfc3339("2024-01-01T00:00:00Z");
    // Builds a state holding every part a route needs; each table row then removes or turns off
    // exactly one.
    auto complete = [] {
        ControllerState state;
        state.secrets.device_token = core::SecretString{"device"};
        state.secrets.lease_token = core::SecretString{"lease"};
        state.stored.relay_host = "relay.example";
        state.stored.relay_port = 51820;
        state.stored.lease_expires_at = core::parse_rfc3339("2024-01-01T01:00:00Z");
        state.lease_active = true;
        return state;
    };
    EXPECT_TRUE(has_relay_route(complete(), now));
    // Without a server time, no route is built even from a complete state.
    EXPECT_FALSE(relay_route_from_state(complete(), std::nullopt));

    struct Case {
        std::string_view name;
        void (*change)(ControllerState&);
        bool route;  // relay_route_from_state
    };
    // Losing either token, the host, the port or the expiry yields no route. lease_active is not
    // read by relay_route_from_state, so an inactive lease still builds a route.
    const Case cases[] = {
        {"no device token", [](ControllerState& s) { s.secrets.device_token.reset(); }, false},
        {"no lease token", [](ControllerState& s) { s.secrets.lease_token.reset(); }, false},
        {"no host", [](ControllerState& s) { s.stored.relay_host.reset(); }, false},
        {"no port", [](ControllerState& s) { s.stored.relay_port.reset(); }, false},
        {"no expiry", [](ControllerState& s) { s.stored.lease_expires_at.reset(); }, false},
        {"lease not active", [](ControllerState& s) { s.lease_active = false; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = complete();
        c.change(state);
        EXPECT_EQ(relay_route_from_state(state, now).has_value(), c.route);
        // has_relay_route must fail for every row, including the inactive lease that still builds
        // a route.
        EXPECT_FALSE(has_relay_route(state, now));
    }
}

// --- cancel token ----------------------------------------------------------------------------------

TEST(CancelToken, CancelledTokenStaysInstalledUntilRenewed) {
    ControllerHarness h;
    const auto first = h.controller->current_cancel_token();
    EXPECT_FALSE(first.is_cancelled());
    // Cancelling does not install a new token: the one read afterwards is the same object as
    // before, now flagged.
    h.controller->cancel_current_operation();
    const auto cancelled = h.controller->current_cancel_token();
    EXPECT_TRUE(cancelled.is_cancelled());
    EXPECT_TRUE(cancelled.same_as(first));

    // Renewing installs a fresh, uncancelled token and cancels the one it replaces. The second
    // renewal shows this on fresh.
    const auto fresh = h.controller->renew_cancel_token();
    EXPECT_FALSE(fresh.is_cancelled());
    EXPECT_TRUE(h.controller->current_cancel_token().same_as(fresh));
    const auto next = h.controller->renew_cancel_token();
    EXPECT_TRUE(fresh.is_cancelled());
    EXPECT_FALSE(next.is_cancelled());
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
