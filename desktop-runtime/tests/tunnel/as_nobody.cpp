#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>

#include "korvelant/testing/fixtures.hpp"

// The session start, the request file and the helper launch refuse root, and root ignores the
// permissions they check: run as root, this whole test program goes on as user and group 65534
// before its first test. Run as another user, it stays that user.

namespace {

class AsNobody : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        constexpr uid_t nobody = korvelant::testing::k_nobody;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            std::abort();
        }
    }
};

[[maybe_unused]] ::testing::Environment* const k_as_nobody = ::testing::AddGlobalTestEnvironment(new AsNobody);

}  // namespace
