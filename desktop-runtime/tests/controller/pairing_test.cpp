/*
 * Drives the pairing commands through ControllerHarness, scripting the service's start, poll and
 * policy answers and then checking the returned snapshot, the controller state, the files on disk,
 * the secret store and the shell events. A pairing is started first, either through the start
 * helper or command_start_pairing, and then polled; each poll answer decides whether the pending
 * pairing stays, expires or turns into an activated device. The race tests hold a service answer
 * with a gate, run a competing command, then release the answer to show that the newer action
 * wins. Reading authorization_generation shows that one start leaves it at 1 and a following
 * cancel or approval at 2.
 */
#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/pairing.hpp"

namespace korvelant::runtime::controller_test {
namespace {

// Reads the generation under the controller's read lock; the tests expect 1 after one start and 2
// after a further cancel or approval.
std::uint64_t generation(ControllerHarness& h) { return h.controller->read_state()->authorization_generation; }

// A pairing pending with `code`, started through the command.
void start(ControllerHarness& h, std::string code = "ABCD-1234", core::Uuid id = k_pairing_id) {
    // The answer is queued before the command runs so that the command's single start request
    // receives it.
    h.service->answer_start(start_answer(std::move(code), id));
    const auto answer = h.run(command_start_pairing(h.runtime, h.shell));
    // A fatal assertion in a void helper only returns from the helper, so the calling test keeps
    // running after a failed start.
    ASSERT_TRUE(answer) << answer.error();
}

TEST(Pairing, StartKeepsTheCodeSendsThePlatformFactsAndPublishes) {
    ControllerHarness h;
    h.service->answer_start(start_answer());
    const auto answer = h.run(command_start_pairing(h.runtime, h.shell));
    ASSERT_TRUE(answer) << answer.error();
    // While a code is pending, the status stays not_activated and only the label and detail
    // describe the wait.
    EXPECT_EQ(answer->status, DesktopStatus::not_activated);
    EXPECT_EQ(answer->status_label, "Aguardando ativação");
    EXPECT_EQ(answer->status_detail, "Confirme o código no navegador para vincular este computador.");
    ASSERT_TRUE(answer->pairing);
    EXPECT_EQ(answer->pairing->user_code, "ABCD-1234");
    EXPECT_EQ(answer->pairing->pairing_id, k_pairing_id);
    // One successful start moves the authorization generation to 1.
    EXPECT_EQ(generation(h), 1u);

    const auto request = h.service->requests().at(0);
    // The start request carries the facts from the harness's platform: a 64-character fingerprint,
    // device name, platform, arch and app version.
    EXPECT_EQ(request.start.device_fingerprint, std::string(64, 'a'));
    EXPECT_EQ(request.start.device_name, "estacao-de-teste");
    EXPECT_EQ(request.start.platform, "linux");
    EXPECT_EQ(request.start.arch, "x86_64");
    EXPECT_EQ(request.start.app_version, "1.0.0");

    // A start publishes exactly one snapshot event whose payload is the JSON of the returned
    // snapshot, and it sets the tray text to the product name joined to the label.
    ASSERT_EQ(h.shell->events().size(), 1u);
    EXPECT_EQ(h.shell->events()[0].name, "korvelant://snapshot");
    EXPECT_EQ(h.shell->events()[0].payload, to_json(*answer));
    EXPECT_EQ(h.shell->tray_texts(), std::vector<std::string>{"korvelant — Aguardando ativação"});
}

TEST(Pairing, StartWithoutFingerprintSendsNone) {
    ControllerHarness h;
    // Clearing the platform fingerprint makes the request field nullopt rather than an empty
    // string.
    h.platform->fingerprint.reset();
    start(h);
    EXPECT_EQ(h.service->requests().at(0).start.device_fingerprint, std::nullopt);
}

TEST(Pairing, FailedStartKeepsTheStatusAndPublishesNothing) {
    struct Case {
        std::string_view name;
        ApiError error;
        std::string code;
        std::string text;
    };
    // Transport failures map to api_unreachable and invalid responses to api_invalid_response,
    // each with fixed text; service errors pass their own code and message through, and an empty
    // code stays empty.
    const Case cases[] = {
        {"transport", ApiError::transport("connect failed"), "api_unreachable",
         "Não foi possível contatar o servidor do korvelant. Verifique sua internet."},
        {"service error", http_error("rate_limited", "Muitas tentativas."), "rate_limited", "Muitas tentativas."},
        {"service error without code", http_error("", "Erro."), "", "Erro."},
        {"invalid response", ApiError::invalid_response("missing field"), "api_invalid_response",
         "Resposta inesperada do servidor do korvelant."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        {
            // Gives the device a token and a waiting_for_discord status inside one write lock, so
            // the start has an activated state to replace.
            auto state = h.controller->write_state();
            state->secrets.device_token = core::SecretString{"device"};
            state->set_status(DesktopStatus::waiting_for_discord, "Aguardando o Discord", "x");
        }
        // The first start succeeds and publishes the only event the failed start must not add to.
        start(h, "OLD-1");
        // The start set the status to not_activated, so it is set back to show that the failed
        // start keeps the status enum while replacing the label, detail and code.
        h.controller->write_state()->set_status(DesktopStatus::waiting_for_discord, "Aguardando o Discord", "x");
        h.service->answer_start(std::unexpected(c.error));
        const auto answer = h.run(command_start_pairing(h.runtime, h.shell));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.text);
        const auto snapshot = h.controller->current_snapshot();
        EXPECT_EQ(snapshot.status, DesktopStatus::waiting_for_discord);
        EXPECT_EQ(snapshot.status_label, "Falha ao iniciar ativação");
        EXPECT_EQ(snapshot.status_detail, c.text);
        EXPECT_EQ(snapshot.error_code, c.code);
        EXPECT_EQ(snapshot.pairing, std::nullopt);  // dropped before the request
        EXPECT_EQ(h.shell->events().size(), 1u);    // only the first start's
    }
}

TEST(Pairing, PollAnswersChangeOnlyWhatTheyShould) {
    struct Case {
        std::string_view name;
        std::expected<PairingPollResponse, ApiError> answer;
        std::optional<std::string> error;  // the command's failure text
        bool pending_after;
        std::string label;
        std::optional<std::string> code;
    };
    // An approval without a device token cannot activate the device; the command fails with
    // k_approval_without_token and the pairing stays pending.
    auto without_token = approved_answer();
    without_token.device_token.reset();
    // Consumed and expired both drop the pairing with pairing_expired, while service and transport
    // errors keep it pending and record their code.
    const Case cases[] = {
        {"pending", poll_answer(PairingStatus::pending), std::nullopt, true, "Aguardando ativação", std::nullopt},
        {"consumed", poll_answer(PairingStatus::consumed), std::nullopt, false, "Código expirado", "pairing_expired"},
        {"expired", poll_answer(PairingStatus::expired), std::nullopt, false, "Código expirado", "pairing_expired"},
        {"service error", std::unexpected(http_error("slow_down", "Aguarde.")), "Aguarde.", true,
         "Aguardando ativação", "slow_down"},
        {"transport", std::unexpected(ApiError::transport("reset")),
         "Não foi possível contatar o servidor do korvelant. Verifique sua internet.", true, "Aguardando ativação",
         "api_unreachable"},
        {"approved without device token", without_token, std::string{k_approval_without_token}, true,
         "Aguardando ativação", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        start(h);
        h.service->answer_poll(c.answer);
        const auto answer = h.run(command_poll_pairing(h.runtime, h.shell));
        // A failed poll publishes nothing, leaving only the start's event.
        if (c.error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.error);
            EXPECT_EQ(h.shell->events().size(), 1u);
        } else {
            ASSERT_TRUE(answer) << answer.error();
        }
        const auto snapshot = h.controller->current_snapshot();
        EXPECT_EQ(snapshot.pairing.has_value(), c.pending_after);
        // No case leaves not_activated, not even an approval, because none of them stores a device
        // token.
        EXPECT_EQ(snapshot.status, DesktopStatus::not_activated);
        EXPECT_EQ(snapshot.status_label, c.label);
        EXPECT_EQ(snapshot.error_code, c.code);
        // A server-reported expiry uses a different detail text from the local expiry checked
        // further down.
        if (c.label == "Código expirado") {
            EXPECT_EQ(snapshot.status_detail, "O código não está mais válido. Gere um novo código para ativar.");
        }
        // Request 0 is the start; request 1 is the poll, which sends the poll token from the start
        // answer.
        EXPECT_EQ(h.service->requests().at(1).poll_token, "poll-token");
        EXPECT_FALSE(snapshot.account);
    }
}

TEST(Pairing, CodeAtItsEndExpiresWithoutARequestButOnlyWithAServerTime) {
    struct Case {
        std::string_view name;
        std::optional<std::chrono::seconds> after_date;  // server time known: this long after the start
        bool expired_locally;
    };
    // The code of start_answer() ends at 00:15:00, the server date is 00:00:00.
    const Case cases[] = {
        {"no server time", std::nullopt, false},
        {"one second before", 899s, false},
        {"exactly at the end", 900s, true},
        {"after the end", 1000s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        start(h);
        // Without set_server_date the controller has no server time, cannot judge the code's end
        // locally, and always polls.
        if (c.after_date) {
            h.set_server_date(k_server_date);
            // Worked example: 899s puts the clock at 00:14:59, before the 00:15:00 end, so the
            // poll is sent; 900s lands exactly on the end, which already counts as expired, so no
            // request is made.
            h.clock->advance(*c.after_date);
        }
        h.service->answer_poll(poll_answer(PairingStatus::pending));
        const auto answer = h.run(command_poll_pairing(h.runtime, h.shell));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(h.service->count(Call::pairing_poll), c.expired_locally ? 0u : 1u);
        EXPECT_EQ(answer->pairing.has_value(), !c.expired_locally);
        if (c.expired_locally) {
            EXPECT_EQ(answer->status_label, "Código expirado");
            EXPECT_EQ(answer->status_detail, "O código de ativação expirou. Gere um novo código.");
            EXPECT_EQ(answer->error_code, "pairing_expired");
        }
    }
}

TEST(Pairing, PollWithoutPendingPairingSendsNothing) {
    ControllerHarness h;
    const auto answer = h.run(command_poll_pairing(h.runtime, h.shell));
    ASSERT_TRUE(answer);
    // Polling with nothing pending sends no request and returns the not-activated snapshot.
    EXPECT_EQ(h.service->requests().size(), 0u);
    EXPECT_EQ(answer->status_label, "Não ativado");
}

TEST(Pairing, ApprovalStoresTheDeviceAndRefreshesThePolicy) {
    ControllerHarness h;
    // The server date is known before the start, so the lease expiry of the approval can be
    // judged.
    h.set_server_date(k_server_date);
    start(h);
    {
        // Stale relay-check results and a healthy flag that approval must clear.
        auto state = h.controller->write_state();
        state->relay_verified = false;
        state->relay_check_code = "tunnel_unreachable";
        state->relay_check_message = "Falhou.";
        state->connection_checked_at = h.clock->now();
        state->healthy = true;
    }
    // The cancel token held before approval must end cancelled and be replaced by a fresh, live
    // token.
    const auto before = h.controller->current_cancel_token();
    h.service->answer_poll(approved_answer());
    h.service->answer_policy(policy_answer());
    const auto answer = h.run(command_poll_pairing(h.runtime, h.shell));
    ASSERT_TRUE(answer) << answer.error();

    EXPECT_EQ(answer->status, DesktopStatus::waiting_for_discord);
    EXPECT_EQ(answer->status_label, "Dispositivo ativado");
    EXPECT_EQ(answer->status_detail, "Dispositivo vinculado com sucesso. Pronto para configurar o Discord.");
    EXPECT_EQ(answer->pairing, std::nullopt);
    // The account comes from the approval, with its email and parsed expiry.
    EXPECT_EQ(answer->account, (AccountSnapshot{"ana@example.com", core::parse_rfc3339("2024-01-01T06:00:00Z")}));
    EXPECT_TRUE(before.is_cancelled());
    EXPECT_FALSE(h.controller->current_cancel_token().is_cancelled());
    // Approval triggers exactly one client policy fetch, served by the queued policy answer.
    EXPECT_EQ(h.service->count(Call::client_policy), 1u);
    {
        auto state = h.controller->read_state();
        EXPECT_TRUE(state->lease_active);
        EXPECT_EQ(state->authorization_generation, 2u);
        EXPECT_EQ(state->stored.device_id, k_device_id);
        EXPECT_EQ(state->relay_verified, std::nullopt);
        EXPECT_EQ(state->connection_checked_at, std::nullopt);
        EXPECT_EQ(state->relay_check_code, std::nullopt);
        EXPECT_EQ(state->relay_check_message, std::nullopt);
        EXPECT_FALSE(state->healthy);
        EXPECT_TRUE(state->policy);
    }
    // Reloads the stored state from the harness directory to show the approval was written to
    // disk, not only kept in memory.
    const auto stored = load_stored_state(h.dir.path());
    EXPECT_EQ(stored.relay_host, "relay.example");
    EXPECT_EQ(stored.relay_port, 51820);
    EXPECT_EQ(stored.account_email, "ana@example.com");
    EXPECT_EQ(stored.device_id, k_device_id);
    // The secret store holds both tokens in one JSON entry.
    EXPECT_EQ(h.secret_store->entry_text(), R"({"device_token":"device-token","lease_token":"lease-token"})");
    EXPECT_EQ(h.shell->events().back().payload, to_json(*answer));
}

TEST(Pairing, ApprovalWithoutAWholeRouteKeepsTheOldRelayData) {
    struct Case {
        std::string_view name;
        void (*change)(PairingPollResponse&);
        bool lease_active;
        std::string host;
        std::string email;
    };
    // Each case strips one part of the approval: a missing port or lease token keeps the old relay
    // host with the lease inactive; a lease already past its expiry still writes the new host but
    // stays inactive; a missing account keeps the old email.
    const Case cases[] = {
        {"whole route", [](PairingPollResponse&) {}, true, "relay.example", "ana@example.com"},
        {"no port", [](PairingPollResponse& a) { a.relay_port.reset(); }, false, "old.example", "ana@example.com"},
        {"no lease token", [](PairingPollResponse& a) { a.lease_token.reset(); }, false, "old.example",
         "ana@example.com"},
        {"route already over", [](PairingPollResponse& a) { a.lease_expires_at = core::parse_rfc3339("2023-12-31T00:00:00Z"); },
         false, "relay.example", "ana@example.com"},
        {"no account", [](PairingPollResponse& a) { a.account.reset(); }, true, "relay.example", "old@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.set_server_date(k_server_date);
        {
            auto state = h.controller->write_state();
            state->stored.relay_host = "old.example";
            state->stored.relay_port = 1;
            state->stored.account_email = "old@example.com";
        }
        start(h);
        auto approval = approved_answer();
        c.change(approval);
        h.service->answer_poll(approval);
        ASSERT_TRUE(h.run(command_poll_pairing(h.runtime, h.shell)));
        auto state = h.controller->read_state();
        EXPECT_EQ(state->lease_active, c.lease_active);
        EXPECT_EQ(state->stored.relay_host, c.host);
        EXPECT_EQ(state->stored.account_email, c.email);
        // Whatever else is missing, the device token and device id are always stored.
        EXPECT_EQ(state->secrets.device_token, core::SecretString{"device-token"});
        EXPECT_EQ(state->stored.device_id, k_device_id);
    }
}

TEST(Pairing, ApprovalWithoutServerTimeLeavesTheLeaseInactive) {
    ControllerHarness h;
    start(h);
    h.service->answer_poll(approved_answer());
    ASSERT_TRUE(h.run(command_poll_pairing(h.runtime, h.shell)));
    // Without a server time the lease cannot be checked against its expiry, so it stays inactive
    // although the new route is saved.
    EXPECT_FALSE(h.controller->read_state()->lease_active);
    EXPECT_EQ(h.controller->read_state()->stored.relay_host, "relay.example");
}

TEST(Pairing, CancelDropsThePairingAndResetsOnlyAnInactiveDevice) {
    for (const bool activated : {false, true}) {
        SCOPED_TRACE(activated ? "activated" : "not activated");
        ControllerHarness h;
        start(h);
        {
            auto state = h.controller->write_state();
            // An error code is set so the test can show that cancel clears it only for an inactive
            // device.
            state->error_code = "slow_down";
            if (activated) {
                state->secrets.device_token = core::SecretString{"device"};
                state->set_status(DesktopStatus::configured, "Discord configurado", "Pronto.");
            }
        }
        // Called directly rather than through h.run, because the command returns its snapshot
        // synchronously.
        const auto snapshot = command_cancel_pairing(*h.runtime, *h.shell);
        EXPECT_EQ(snapshot.pairing, std::nullopt);
        // Cancel after one start moves the generation to 2 in both cases.
        EXPECT_EQ(generation(h), 2u);
        // An activated device keeps its status, label and error code; an inactive one falls back
        // to the not-activated status with no error.
        EXPECT_EQ(snapshot.status_label, activated ? "Discord configurado" : "Não ativado");
        EXPECT_EQ(snapshot.status, activated ? DesktopStatus::configured : DesktopStatus::not_activated);
        EXPECT_EQ(snapshot.error_code, activated ? std::optional<std::string>{"slow_down"} : std::nullopt);
        EXPECT_EQ(h.shell->events().back().payload, to_json(snapshot));
    }
}

// --- races, decided by held answers ----------------------------------------------------------------

TEST(PairingRaces, CancelBeatsAnApprovalInFlight) {
    ControllerHarness h;
    h.set_server_date(k_server_date);
    start(h);
    // Holds the next poll answer; wait_reached guarantees the poll request is in flight before
    // cancel runs.
    auto held = h.service->hold_poll();
    auto poll = h.spawn(poll_pairing_status(*h.controller));
    held->wait_reached();
    command_cancel_pairing(*h.runtime, *h.shell);
    // The approval released after cancel is discarded: no token in memory or in the secret store,
    // and no policy fetch.
    held->release(approved_answer());
    const auto answer = poll.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status_label, "Não ativado");
    EXPECT_EQ(answer->account, std::nullopt);
    EXPECT_FALSE(h.controller->read_state()->secrets.device_token);
    EXPECT_EQ(h.secret_store->entry_text(), "<none>");
    EXPECT_EQ(h.service->count(Call::client_policy), 0u);
}

TEST(PairingRaces, FailureOfAnOvertakenPollIsDropped) {
    ControllerHarness h;
    start(h);
    auto held = h.service->hold_poll();
    auto poll = h.spawn(poll_pairing_status(*h.controller));
    held->wait_reached();
    // A new start with another id overtakes the poll that is still waiting.
    start(h, "NEW-2", k_other_pairing_id);
    // The overtaken poll's transport failure is ignored, so no error code is set and the snapshot
    // shows the new pairing.
    held->release(std::unexpected(ApiError::transport("reset")));
    const auto answer = poll.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->pairing->user_code, "NEW-2");
    EXPECT_EQ(answer->error_code, std::nullopt);
}

TEST(PairingRaces, SecondStartBeatsTheFirst) {
    ControllerHarness h;
    auto held = h.service->hold_start();
    auto first = h.spawn(start_pairing(*h.controller));
    held->wait_reached();
    start(h, "SECOND-2", k_other_pairing_id);
    // The held first answer arrives after the second start completed; it is discarded, and the
    // first command returns the second pairing.
    held->release(start_answer("FIRST-1"));
    const auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->pairing->user_code, "SECOND-2");
    EXPECT_EQ(h.controller->current_snapshot().pairing->pairing_id, k_other_pairing_id);
}

TEST(PairingRaces, SnapshotDoesNotWaitForTheSecretStore) {
    ControllerHarness h;
    h.set_server_date(k_server_date);
    start(h);
    // The gate blocks the secret store's write until opened.
    h.secret_store->write_gate = std::make_shared<Gate>();
    h.service->answer_poll(approved_answer());
    auto poll = h.spawn(poll_pairing_status(*h.controller));
    // Waits until the credential save is blocked at the gate, after the state change was
    // committed.
    h.secret_store->write_gate->wait_reached();
    // The credentials save waits for an unlock prompt; the state is already committed and readable.
    EXPECT_EQ(command_get_snapshot(*h.runtime).status_label, "Dispositivo ativado");
    // The poll cannot finish while the save is blocked.
    EXPECT_FALSE(ControllerHarness::finished(poll));
    // Opening the gate lets the save complete with both tokens.
    h.secret_store->write_gate->open();
    ASSERT_TRUE(poll.get());
    EXPECT_EQ(h.secret_store->entry_text(), R"({"device_token":"device-token","lease_token":"lease-token"})");
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
