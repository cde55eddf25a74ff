#include <gtest/gtest.h>

#include "controller_harness.hpp"
#include "korvelant/runtime/controller/portal_links.hpp"

namespace korvelant::runtime::controller_test {
namespace {

constexpr std::string_view k_invalid = "URL do portal inválida.";
constexpr std::string_view k_credentials = "URL do portal não pode conter credenciais embutidas.";
constexpr std::string_view k_no_host = "URL do portal sem host válido.";
constexpr std::string_view k_blocked = "URL do portal bloqueada: apenas https:// ou loopback local são permitidos.";

TEST(PortalUrl, TargetsAndTheActivationCode) {
    struct Case {
        std::string_view name;
        std::string_view target;
        std::optional<std::string> code;
        std::string expected;  // the URL, or the error text
    };
    const Case cases[] = {
        {"activate without pairing", "activate", std::nullopt, "https://korvelant.app/ativar"},
        {"activate with a safe code", "activate", "AB-12cd", "https://korvelant.app/ativar?code=AB-12cd"},
        {"24-byte code", "activate", std::string(24, 'A'), "https://korvelant.app/ativar?code=" + std::string(24, 'A')},
        {"25-byte code", "activate", std::string(25, 'A'), "https://korvelant.app/ativar"},
        {"code with a space", "activate", "AB 12", "https://korvelant.app/ativar"},
        {"code with a question mark", "activate", "AB?x=1", "https://korvelant.app/ativar"},
        {"code with a non-ASCII letter", "activate", "ABÇ", "https://korvelant.app/ativar"},
        {"empty code", "activate", "", "https://korvelant.app/ativar"},
        {"account", "account", "AB-12", "https://korvelant.app/conta"},
        {"help", "help", std::nullopt, "https://korvelant.app/#faq"},
        {"capitalised target", "Account", std::nullopt, "Destino de portal não permitido: Account"},
        {"empty target", "", std::nullopt, "Destino de portal não permitido: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = portal_url("https://korvelant.app", c.target, c.code);
        EXPECT_EQ(url ? *url : url.error(), c.expected);
    }
}

TEST(PortalUrl, SchemeHostAndCredentialRules) {
    struct Case {
        std::string_view base;
        std::string_view expected;  // "ok" or the error text
    };
    const Case cases[] = {
        {"https://korvelant.app:8443", "ok"},
        {"HTTPS://Korvelant.App", "ok"},
        {"https://[2001:db8::1]", "ok"},
        {"http://localhost", "ok"},
        {"http://LocalHost:8080", "ok"},
        {"http://127.0.0.1:3000", "ok"},
        {"http://[::1]", "ok"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "ok"},
        {"http://127.1", "ok"},
        {"http://0x7f.1", "ok"},
        {"http://0177.0.0.1", "ok"},
        {"http://2130706433", "ok"},
        {"http://127.0.0.2", k_blocked},
        {"http://localhost.", k_blocked},
        {"http://localhost.example", k_blocked},
        {"http://[::2]", k_blocked},
        {"http://[::ffff:127.0.0.1]", k_blocked},
        {"http://korvelant.app", k_blocked},
        {"ftp://korvelant.app", k_blocked},
        {"https://user@korvelant.app", k_credentials},
        {"https://@korvelant.app", k_credentials},
        {"https://user:@korvelant.app", k_credentials},
        {"http://user:secret@localhost", k_credentials},
        {"", k_invalid},
        {"korvelant.app", k_invalid},
        {"https://", k_invalid},
        {"https://user@", k_invalid},
        {"http://:8080", k_invalid},
        {"http://localhost:65536", k_invalid},
        {"http://127.0.0.256", k_invalid},
        {"http://1.2.3.4.5", k_invalid},
        {"http://0x7g.1", k_invalid},
        {"http://127.0.0.1.example.com", k_invalid},
        {"http://127.0.0.1x", k_invalid},
        {"http://127.0.0.1.", k_invalid},  // stricter than the standard, which would take it
        {"https://127.0.0.1.example.com", k_invalid},
        {"https://exa%41mple.com", k_invalid},
        {"http://[v1.x]", k_invalid},
        {"https://korvelant app", k_invalid},
        {"mailto:suporte", k_no_host},
        {"foo://", k_no_host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const auto url = portal_url(c.base, "account", std::nullopt);
        if (c.expected == "ok") {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(*url, std::string{c.base} + "/conta");
        } else {
            ASSERT_FALSE(url) << *url;
            EXPECT_EQ(url.error(), c.expected);
        }
    }
}

TEST(PortalUrl, OpensThePendingCodeAndReportsTheOpenersError) {
    ControllerHarness h{HarnessOptions{.portal_base_url = "http://localhost:8080"}};
    h.service->answer_start(start_answer("XY-99"));
    ASSERT_TRUE(h.run(command_start_pairing(h.runtime, h.shell)));
    const auto before = h.controller->current_snapshot();
    const auto events = h.shell->events().size();

    EXPECT_TRUE(command_open_portal_url(*h.runtime, *h.shell, "activate"));
    h.shell->open_error = "no browser";
    const auto failed = command_open_portal_url(*h.runtime, *h.shell, "help");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Não foi possível abrir o navegador: no browser");
    EXPECT_EQ(h.shell->opened(),
              (std::vector<std::string>{"http://localhost:8080/ativar?code=XY-99", "http://localhost:8080/#faq"}));
    EXPECT_EQ(command_open_portal_url(*h.runtime, *h.shell, "conta").error(), "Destino de portal não permitido: conta");
    EXPECT_EQ(h.shell->opened().size(), 2u);
    EXPECT_EQ(h.controller->current_snapshot(), before);
    EXPECT_EQ(h.shell->events().size(), events);
}

}  // namespace
}  // namespace korvelant::runtime::controller_test
