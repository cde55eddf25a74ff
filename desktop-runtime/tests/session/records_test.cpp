/*
 * Tests the record readers and writers used for API bodies. read_response parses a body into one
 * record type, or returns an error text in a fixed wording followed by the place where reading
 * stopped. write_request and to_json produce compact JSON. Each refusal row changes one spot in a
 * known-good body with the with helper, and check_cases compares the error to the row's message
 * plus the place computed by place. Round-trip tests check that what to_json prints reads back as
 * the same record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "korvelant/runtime/session/records.hpp"

namespace {

using namespace korvelant;
using namespace korvelant::runtime;

// A row: the body and, for a refused one, the reader's message and the text that reading stops
// just after (its first occurrence in the body; empty: the end of the body). The expected error is
// the message followed by that place as line and column.
struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string_view> error;
    std::string_view stops_after = {};
};

std::string place(std::string_view body, std::string_view stops_after) {
    std::size_t end = body.size();
    if (!stops_after.empty()) {
        const auto at = body.find(stops_after);
        EXPECT_NE(at, std::string_view::npos) << stops_after;
        end = at + stops_after.size();
    }
    // Searching from end - 1 means that when the last character read is a newline, the place is
    // column 0 of the following line.
    const auto line_start = body.rfind('\n', end == 0 ? 0 : end - 1);
    const auto line = 1 + std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    // With no newline before end, the column is end itself, since columns count from 1 and offsets
    // from 0.
    const auto column = line_start == std::string_view::npos ? end : end - line_start - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A row with a message must be refused with exactly that message and place; a row without one must
// read, and the error is printed if it does not.
template <class Record>
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = read_response<Record>(c.body);
        if (c.error) {
            ASSERT_FALSE(record.has_value());
            EXPECT_EQ(record.error(), std::string{*c.error} + place(c.body, c.stops_after));
        } else {
            EXPECT_TRUE(record.has_value()) << record.error();
        }
    }
}

// Replaces the first `from` in `text` with `to`, so each row differs from a good body in one place.
std::string with(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// --- client policy ---------------------------------------------------------------------------------

const std::string k_policy =
    R"({"min_supported_version":"0.1.0","latest_version":"v0.2.0","auto_relaunch_enabled":true,)"
    R"("maintenance_mode":false,"maintenance_message":null,"allowed_hosts":["discord.com","discord.gg"],)"
    R"("lease_refresh_interval_secs":3600,"downloads":{"linux_deb":"https://d.test/k.deb","checksums":null}})";

// Reads a full policy, then checks three further things. Download URLs absent from the body read
// as none, the printed form reads back equal, and strings are kept as written, both an empty
// maintenance message and a version with spaces around it.
TEST(ClientPolicyReader, ReadsEveryField) {
    const auto policy = read_response<ClientPolicy>(k_policy);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ(policy->min_supported_version, "0.1.0");
    EXPECT_EQ(policy->latest_version, "v0.2.0");
    EXPECT_TRUE(policy->auto_relaunch_enabled);
    EXPECT_FALSE(policy->maintenance_mode);
    EXPECT_EQ(policy->maintenance_message, std::nullopt);
    EXPECT_EQ(policy->allowed_hosts, (std::vector<std::string>{"discord.com", "discord.gg"}));
    EXPECT_EQ(policy->lease_refresh_interval_secs, 3600U);
    EXPECT_EQ(policy->downloads.linux_deb, "https://d.test/k.deb");
    EXPECT_EQ(policy->downloads.checksums, std::nullopt);
    EXPECT_EQ(policy->downloads.windows_x64, std::nullopt);

    // What the tools print reads back as the same record.
    const auto again = read_response<ClientPolicy>(to_json(*policy).view());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *policy);

    const auto empty_message = read_response<ClientPolicy>(with(k_policy, R"("maintenance_message":null)",
                                                                R"("maintenance_message":"")"));
    ASSERT_TRUE(empty_message.has_value());
    EXPECT_EQ(empty_message->maintenance_message, "");
    const auto text_kept = read_response<ClientPolicy>(with(k_policy, R"("0.1.0")", R"(" 1.0 ")"));
    ASSERT_TRUE(text_kept.has_value());
    EXPECT_EQ(text_kept->min_supported_version, " 1.0 ");
}

// Unknown keys at any level, an empty downloads object, a missing message key and surrounding
// white space are accepted. Missing or null required objects, wrong types, repeated keys and
// out-of-range numbers are refused. In the repeated-key row the inserted maintenance_mode comes
// first, so the error is placed just after the body's own entry, the second one.
TEST(ClientPolicyReader, RefusesWhatIsNotAPolicy) {
    check_cases<ClientPolicy>({
        {"unknown keys at the top and in downloads", with(with(k_policy, "{", R"({"x":[1,{"y":null}],)"),
                                                          R"("linux_deb")", R"("new":true,"linux_deb")"),
         std::nullopt},
        {"empty downloads", with(k_policy, R"({"linux_deb":"https://d.test/k.deb","checksums":null})", "{}"),
         std::nullopt},
        {"no message key", with(k_policy, R"("maintenance_message":null,)", ""), std::nullopt},
        {"white space around", " \r\n" + k_policy + "\t\n", std::nullopt},
        {"missing allowed_hosts", with(k_policy, R"("allowed_hosts":["discord.com","discord.gg"],)", ""),
         "missing field `allowed_hosts`"},
        {"missing downloads", R"({"min_supported_version":"1","latest_version":"1","auto_relaunch_enabled":true,)"
                              R"("maintenance_mode":false,"allowed_hosts":[],"lease_refresh_interval_secs":1})",
         "missing field `downloads`"},
        {"null downloads",
         with(k_policy, R"({"linux_deb":"https://d.test/k.deb","checksums":null})", "null"),
         "invalid type: null, expected struct DownloadUrls", R"("downloads":null)"},
        {"downloads as a list", with(k_policy, R"({"linux_deb":"https://d.test/k.deb","checksums":null})", "[]"),
         "invalid type: sequence, expected struct DownloadUrls", R"("downloads":[])"},
        {"repeated key", with(k_policy, "{", R"({"maintenance_mode":true,)"),
         "duplicate field `maintenance_mode`", R"("maintenance_mode":false)"},
        {"whole answer a list", "[]", "invalid type: sequence, expected struct ClientPolicy"},
        {"whole answer a string on line 2", "\n\"policy\"",
         "invalid type: string \"policy\", expected struct ClientPolicy"},
        {"negative interval", with(k_policy, "3600", "-1"),
         "invalid value: integer `-1`, expected u64", R"("lease_refresh_interval_secs":-1)"},
        {"fractional interval", with(k_policy, "3600", "2.5"),
         "invalid type: floating point `2.5`, expected u64", R"("lease_refresh_interval_secs":2.5)"},
        {"null version", with(k_policy, R"("0.1.0")", "null"),
         "invalid type: null, expected a string", R"("min_supported_version":null)"},
        {"boolean as string", with(k_policy, R"("auto_relaunch_enabled":true)", R"("auto_relaunch_enabled":"true")"),
         "invalid type: string \"true\", expected a boolean", R"("auto_relaunch_enabled":"true")"},
        {"number in hosts", with(k_policy, R"("discord.gg")", "7"),
         "invalid type: integer `7`, expected a string", R"("discord.com",7)"},
    });
    // Failures whose wording comes from the JSON parser itself: only refusal is pinned.
    for (const auto& body : {std::string{}, k_policy + "{}", k_policy + "x", std::string{"{"}}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(read_response<ClientPolicy>(body).has_value());
    }
}

// --- pairing ---------------------------------------------------------------------------------------

const std::string k_start =
    R"({"pairing_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","user_code":"ABCD-1234",)"
    R"("verification_url":"https://korvelant.test/ativar","poll_token":"pt-1","expires_at":"2026-01-02T05:04:05+02:00",)"
    R"("poll_interval_secs":0})";

// An upper-case UUID reads and prints in lower case, and a zero poll interval is kept. The +02:00
// expiry is stored in UTC, two hours earlier: 05:04:05 becomes 03:04:05. The rows refuse a
// non-integer or negative interval, a missing token, a malformed id and an expiry with a space in
// place of T.
TEST(PairingReaders, StartAnswer) {
    const auto start = read_response<PairingStartResponse>(k_start);
    ASSERT_TRUE(start.has_value()) << start.error();
    EXPECT_EQ(start->pairing_id.to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(start->poll_token.view(), "pt-1");
    EXPECT_EQ(core::format_rfc3339(start->expires_at), "2026-01-02T03:04:05Z");
    EXPECT_EQ(start->poll_interval_secs, 0U);

    check_cases<PairingStartResponse>({
        {"fractional interval", with(k_start, R"("poll_interval_secs":0)", R"("poll_interval_secs":2.5)"),
         "invalid type: floating point `2.5`, expected u64", R"("poll_interval_secs":2.5)"},
        {"negative interval", with(k_start, R"("poll_interval_secs":0)", R"("poll_interval_secs":-1)"),
         "invalid value: integer `-1`, expected u64", R"("poll_interval_secs":-1)"},
        {"no poll token", with(k_start, R"("poll_token":"pt-1",)", ""),
         "missing field `poll_token`"},
        {"pairing id not a uuid", with(k_start, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "abc"),
         "invalid value: string \"abc\", expected a UUID", R"("pairing_id":"abc")"},
        {"expiry not RFC 3339", with(k_start, "2026-01-02T05:04:05+02:00", "2026-01-02 05:04:05"),
         "invalid RFC 3339 date-time", R"("expires_at":"2026-01-02 05:04:05")"},
        {"a number instead", "5", "invalid type: integer `5`, expected struct PairingStartResponse"},
    });
}

// The payload is not valid base64 and the expiry has half a second, so the reads below show lease
// text kept as given and fractional seconds printed as .500.
const std::string k_approved =
    R"({"status":"approved","device_id":"11111111-2222-4333-8444-555555555555","device_token":"dt",)"
    R"("relay_host":"relay.test","relay_port":443,)"
    R"("account":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","email":"a@b.test","created_at":"2025-01-01T00:00:00Z","plan":"x"},)"
    R"("lease_token":"lt","lease":{"payload_b64":"not base64!","signature_b64":"s"},)"
    R"("lease_expires_at":"2026-01-01T00:00:00.5Z"})";

// A pending answer needs only status and leaves every other field empty; nulls in optional fields
// and unknown keys also read. The status must match one of four lower-case names exactly, and a
// port must fit in 16 bits. A missing field in a nested record is placed at the end of that
// record's own object, as the account and lease rows show.
TEST(PairingReaders, PollAnswer) {
    const auto pending = read_response<PairingPollResponse>(R"({"status":"pending"})");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->status, PairingStatus::pending);
    EXPECT_FALSE(pending->device_id || pending->device_token || pending->relay_host || pending->relay_port ||
                 pending->account || pending->lease_token || pending->lease || pending->lease_expires_at);

    const auto approved = read_response<PairingPollResponse>(k_approved);
    ASSERT_TRUE(approved.has_value()) << approved.error();
    EXPECT_EQ(approved->status, PairingStatus::approved);
    EXPECT_EQ(approved->device_token->view(), "dt");
    EXPECT_EQ(approved->relay_port, 443);
    EXPECT_EQ(approved->account->email, "a@b.test");
    EXPECT_EQ(approved->lease->payload_b64.view(), "not base64!");
    EXPECT_EQ(core::format_rfc3339(*approved->lease_expires_at), "2026-01-01T00:00:00.500Z");

    const auto nulls = read_response<PairingPollResponse>(
        R"({"status":"approved","relay_port":null,"account":null,"lease":null,"other":1})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->relay_port || nulls->account || nulls->lease || nulls->device_token);

    check_cases<PairingPollResponse>({
        {"capital status", R"({"status":"Approved"})",
         "unknown variant `Approved`, expected one of `pending`, `approved`, `consumed`, `expired`", R"("status":"Approved")"},
        {"no status", R"({"device_token":"dt"})", "missing field `status`"},
        {"null status", R"({"status":null})", "invalid type: null, expected enum PairingStatus", R"("status":null)"},
        {"status twice", R"({"status":"pending","status":"approved"})",
         "duplicate field `status`", R"("status":"approved")"},
        {"port too large", R"({"status":"pending","relay_port":65536})",
         "invalid value: integer `65536`, expected u16", "65536"},
        {"account without created_at", with(k_approved, R"(,"created_at":"2025-01-01T00:00:00Z")", ""),
         "missing field `created_at`", R"("plan":"x"})"},
        {"account a string", R"({"status":"approved","account":"a"})",
         "invalid type: string \"a\", expected struct AccountSummary", R"("account":"a")"},
        {"lease without signature", with(k_approved, R"(,"signature_b64":"s")", ""),
         "missing field `signature_b64`", R"("payload_b64":"not base64!"})"},
    });
}

// Bodies are compact and keep the struct's field order: an absent fingerprint is written as null,
// quotes and line feeds are escaped, and the pairing id is written in lower case.
TEST(PairingRequests, BodiesAreCompactInFieldOrder) {
    PairingStartRequest start{.device_fingerprint = std::nullopt,
                              .device_name = "Meu \"pc\"",
                              .platform = "linux",
                              .arch = "x86_64",
                              .app_version = "0.1.3"};
    EXPECT_EQ(write_request(start),
              R"({"device_fingerprint":null,"device_name":"Meu \"pc\"","platform":"linux","arch":"x86_64",)"
              R"("app_version":"0.1.3"})");
    start.device_fingerprint = "f1";
    // Only the fingerprint changed, so checking the start of the body is enough.
    EXPECT_TRUE(write_request(start).starts_with(R"({"device_fingerprint":"f1","device_name")"));

    const PairingPollRequest poll{.pairing_id = *core::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                                  .poll_token = core::SecretString{std::string_view{"p\nt"}}};
    EXPECT_EQ(write_request(poll).view(),
              R"({"pairing_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","poll_token":"p\nt"})");
    EXPECT_EQ(write_request(LeaseRefreshRequest{.app_version = "0.1.3"}), R"({"app_version":"0.1.3"})");
}

// --- lease refresh ---------------------------------------------------------------------------------

const std::string k_refresh =
    R"({"device_id":"11111111-2222-4333-8444-555555555555","lease":{"payload_b64":"p","signature_b64":"s"},)"
    R"("lease_token":"lt","claims":{"lease_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
    R"("account_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee0","device_id":"11111111-2222-4333-8444-555555555555",)"
    R"("relay_host":"relay.test","relay_port":0,"allowed_hosts":[],"key_id":"k1",)"
    R"("issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-01T12:00:00+02:00","extra":true}})";

// The claims keep a zero port and an empty host list, and the +02:00 expiry is stored as 10:00
// UTC. The account may be absent or null. Unknown keys inside claims are accepted, so a missing
// key_id is placed after the extra key that ends the claims object.
TEST(LeaseRefreshReader, ReadsClaimsAndOptionalAccount) {
    const auto refresh = read_response<LeaseRefreshResponse>(k_refresh);
    ASSERT_TRUE(refresh.has_value()) << refresh.error();
    EXPECT_EQ(refresh->lease_token.view(), "lt");
    EXPECT_EQ(refresh->claims.relay_port, 0);
    EXPECT_TRUE(refresh->claims.allowed_hosts.empty());
    EXPECT_EQ(core::format_rfc3339(refresh->claims.expires_at), "2026-01-01T10:00:00Z");
    EXPECT_FALSE(refresh->account.has_value());

    const auto with_null_account = read_response<LeaseRefreshResponse>(with(k_refresh, "{", R"({"account":null,)"));
    ASSERT_TRUE(with_null_account.has_value());
    EXPECT_FALSE(with_null_account->account.has_value());

    // The claims-list row keeps the body well formed by moving the body's claims object under an
    // unknown key x, so the list is the only fault.
    check_cases<LeaseRefreshResponse>({
        {"port 65536", with(k_refresh, R"("relay_port":0)", R"("relay_port":65536)"),
         "invalid value: integer `65536`, expected u16", R"("relay_port":65536)"},
        {"no claims", R"({"device_id":"11111111-2222-4333-8444-555555555555","lease":{"payload_b64":"p","signature_b64":"s"},"lease_token":"lt"})",
         "missing field `claims`"},
        {"claims without key_id", with(k_refresh, R"("key_id":"k1",)", ""),
         "missing field `key_id`", R"("extra":true})"},
        {"hosts not a list", with(k_refresh, R"("allowed_hosts":[])", R"("allowed_hosts":"a")"),
         "invalid type: string \"a\", expected a sequence", R"("allowed_hosts":"a")"},
        {"claims a list", with(k_refresh, R"("claims":{)", R"("claims":[],"x":{)"),
         "invalid type: sequence, expected struct DeviceLeaseClaims", R"("claims":[])"},
        {"lease missing", with(k_refresh, R"("lease":{"payload_b64":"p","signature_b64":"s"},)", ""),
         "missing field `lease`"},
        {"whole answer null", "null", "invalid type: null, expected struct LeaseRefreshResponse"},
    });
}

// What the tools print of a record reads back as the same record.
template <class Record>
void expect_round_trip(const std::string& body) {
    // Reads, prints, reads again and prints again; the two printings must match byte for byte,
    // which also requires the printed form to be accepted by the reader.
    const auto first = read_response<Record>(body);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto printed = to_json(*first);
    const auto second = read_response<Record>(printed.view());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(to_json(*second).view(), printed.view());
}

// Covers full records and bare poll answers whose optional fields are all absent.
TEST(RecordsAsJson, ReadBackUnchanged) {
    expect_round_trip<PairingStartResponse>(k_start);
    expect_round_trip<PairingPollResponse>(k_approved);
    expect_round_trip<PairingPollResponse>(R"({"status":"expired"})");
    expect_round_trip<LeaseRefreshResponse>(k_refresh);
    expect_round_trip<ClientPolicy>(k_policy);
    // Absent optional fields are printed as explicit nulls in field order, not left out.
    EXPECT_TRUE(to_json(*read_response<PairingPollResponse>(R"({"status":"consumed"})"))
                    .view()
                    .starts_with(R"({"status":"consumed","device_id":null,)"));
}

}  // namespace
