/*
 * Tests how a fetched client policy is applied to the view state behind the status shown to the
 * user, when a new policy check is due, and whether automatic relaunch is allowed. The policy
 * helper fills a complete policy, and connecting builds a state whose fields should survive any
 * policy that does not force an update. Every apply call passes a fixed monotonic instant, so
 * policy_checked_at can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/runtime/session/client_policy_apply.hpp"

namespace {

using namespace korvelant;
using namespace korvelant::runtime;
using namespace std::chrono_literals;
using TimePoint = core::MonotonicClock::time_point;

// Any fixed instant serves here; the checks use only offsets from it.
const TimePoint k_now{10'000s};

// Relaunch is enabled and the interval is one hour, so each case varies only the versions and
// maintenance.
ClientPolicy policy(std::string_view min, std::string_view latest, bool maintenance = false,
                    std::optional<std::string> message = std::nullopt) {
    ClientPolicy p;
    p.min_supported_version = min;
    p.latest_version = latest;
    p.auto_relaunch_enabled = true;
    p.maintenance_mode = maintenance;
    p.maintenance_message = std::move(message);
    p.lease_refresh_interval_secs = 3600;
    return p;
}

// Every field gets a distinct non-default value, so any overwrite by apply_client_policy shows up
// in the checks.
PolicyStateView connecting() {
    PolicyStateView s;
    s.status = PolicyStatus::other;
    s.status_label = "Conectando";
    s.status_detail = "d";
    s.healthy = true;
    s.error_code = "api_unreachable";
    s.policy_notice = "old notice";
    return s;
}

TEST(ClientPolicyApply, NoticeFollowsTheFirstMatchingCase) {
    struct Case {
        std::string_view name;
        std::string_view app_version;
        ClientPolicy policy;
        std::optional<std::string_view> notice;
    };
    // Rows follow precedence: a maintenance message, even an empty one, wins over a newer version,
    // and the default maintenance text applies only when there is no message. Versions are
    // compared after parsing, so v1.2 and a -beta suffix do not count as newer. The notice puts v
    // before the latest text as written, so v2.0.0 prints as vv2.0.0.
    const Case cases[] = {
        {"up to date", "1.2.0", policy("1.0.0", "1.2.0"), std::nullopt},
        {"equal after parsing", "1.2.0", policy("v1.2", "1.2.0-beta"), std::nullopt},
        {"newer version, v kept twice", "1.0.0", policy("1.0.0", "v2.0.0"), "Versão vv2.0.0 disponível para download."},
        {"maintenance without message", "1.2.0", policy("1.0.0", "1.2.0", true), "Serviço em manutenção temporária."},
        {"maintenance with empty message", "1.2.0", policy("1.0.0", "1.2.0", true, ""), ""},
        {"maintenance beats newer version", "1.0.0", policy("1.0.0", "2.0.0", true, "Volta já"), "Volta já"},
        {"unparsable latest", "1.0.0", policy("1.0.0", "next"), std::nullopt},
        {"unparsable own version", "dev", policy("9.0.0", "9.0.0"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = connecting();
        apply_client_policy(state, c.policy, c.app_version, k_now);
        EXPECT_EQ(state.policy_notice, c.notice);
        // Outside the update-required state the status and its texts stay as they were.
        EXPECT_EQ(state.status, PolicyStatus::other);
        EXPECT_EQ(state.status_label, "Conectando");
        EXPECT_TRUE(state.healthy);
        EXPECT_EQ(state.error_code, "api_unreachable");
        // The policy is stored whole and the check time stamped, whatever notice results.
        EXPECT_EQ(state.policy, c.policy);
        EXPECT_EQ(state.policy_checked_at, k_now);
    }
}

// A version below the minimum wins over maintenance: v1.1 parses above 1.0.0, so the update state
// is set, unhealthy and with update_required. The detail names 1.3.0 as written, while the notice
// adds a v.
TEST(ClientPolicyApply, BelowMinimumRequiresAnUpdateEvenInMaintenance) {
    auto state = connecting();
    apply_client_policy(state, policy("v1.1", "1.3.0", true, "manutenção"), "1.0.0", k_now);
    EXPECT_EQ(state.status, PolicyStatus::update_available);
    EXPECT_EQ(state.status_label, "Atualização necessária");
    EXPECT_EQ(state.status_detail, "A versão 1.0.0 não é mais suportada. Atualize para a versão 1.3.0.");
    EXPECT_EQ(state.policy_notice, "Nova versão obrigatória disponível: v1.3.0.");
    EXPECT_FALSE(state.healthy);
    EXPECT_EQ(state.error_code, "update_required");
}

// Forces the update state with a minimum of 2.0.0, then applies a second policy one second later.
// The state leaves only when the new minimum no longer binds: to not_activated without a device
// token, or to the waiting status with one.
TEST(ClientPolicyApply, LeavesTheUpdateStateWhenTheMinimumNoLongerBinds) {
    struct Case {
        std::string_view name;
        std::string_view min;
        bool has_device_token;
        bool leaves;
    };
    const Case cases[] = {
        {"minimum not a version", "abc", true, true},
        {"minimum met", "1.0.0", true, true},
        {"still below", "2.0.0", true, false},
        // Without a device token the way out is pairing, not waiting for Discord.
        {"minimum met, not activated", "1.0.0", false, true},
        {"still below, not activated", "2.0.0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyStateView state;
        state.has_device_token = c.has_device_token;
        apply_client_policy(state, policy("2.0.0", "2.0.0"), "1.0.0", k_now);
        // Asserted so that each row starts from the update state, whatever its device token flag.
        ASSERT_EQ(state.status, PolicyStatus::update_available);

        apply_client_policy(state, policy(c.min, "1.0.0"), "1.0.0", k_now + 1s);
        if (c.leaves && !c.has_device_token) {
            EXPECT_EQ(state.status, PolicyStatus::not_activated);
            EXPECT_EQ(state.status_label, "Não ativado");
            EXPECT_EQ(state.status_detail, "Ative sua conta para conectar o Discord pelo proxy seletivo.");
            EXPECT_FALSE(state.healthy);
            EXPECT_EQ(state.error_code, std::nullopt);
        } else if (c.leaves) {
            EXPECT_EQ(state.status, PolicyStatus::waiting_for_discord);
            EXPECT_EQ(state.status_label, "Aguardando o Discord");
            EXPECT_EQ(state.status_detail, "Pronto para configurar o Discord.");
            EXPECT_FALSE(state.healthy);
            EXPECT_EQ(state.error_code, std::nullopt);
            EXPECT_EQ(state.policy_notice, std::nullopt);
        } else {
            EXPECT_EQ(state.status, PolicyStatus::update_available);
            EXPECT_EQ(state.error_code, "update_required");
        }
        EXPECT_EQ(state.policy_checked_at, k_now + 1s);
    }
}

// A forced check is due at once, and so is the first one when nothing was checked before;
// otherwise 900 whole seconds must pass, so 899 s and 999 ms is still not due.
TEST(ClientPolicyApply, DueCheckCountsWholeSeconds) {
    EXPECT_TRUE(client_policy_due(false, std::nullopt, k_now));
    EXPECT_TRUE(client_policy_due(true, k_now, k_now));
    EXPECT_FALSE(client_policy_due(false, k_now, k_now + 899s));
    EXPECT_FALSE(client_policy_due(false, k_now, k_now + 899s + 999ms));
    EXPECT_TRUE(client_policy_due(false, k_now, k_now + 900s));
    EXPECT_TRUE(client_policy_due(false, k_now, k_now + 5000s));
}

// Having no policy permits relaunch; a policy permits it only with auto_relaunch_enabled and
// without maintenance.
TEST(ClientPolicyApply, AutomaticRelaunchNeedsPermissionAndNoMaintenance) {
    EXPECT_TRUE(policy_allows_automatic_relaunch(std::nullopt));
    EXPECT_TRUE(policy_allows_automatic_relaunch(policy("1", "1")));
    EXPECT_FALSE(policy_allows_automatic_relaunch(policy("1", "1", true)));
    auto no_relaunch = policy("1", "1");
    no_relaunch.auto_relaunch_enabled = false;
    EXPECT_FALSE(policy_allows_automatic_relaunch(no_relaunch));
}

}  // namespace
