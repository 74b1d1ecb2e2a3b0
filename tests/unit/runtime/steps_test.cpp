// Named steps of a procedure: order, the first failure ends it, named by its step and the
// procedure, the step's own reaction, exceptions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/Steps.h"

namespace {

// Each case builds three fresh steps. Their actions record their names and fail only at index
// failAt, so the names in ran show where RunSteps stopped. On failure, c.ran.back() is the step
// that failed.
TEST(Steps, RunInOrderUntilTheFirstFailureWhichNamesItsStep) {
    struct Case {
        const char* name;
        int failAt;                   // index of the failing step, -1 for none
        std::vector<std::string> ran;
        std::string result;           // the failure's message, "" for success
    };
    const std::vector<Case> cases = {
        {"all succeed", -1, {"first", "second", "third"}, ""},
        {"first fails", 0, {"first"}, "first: broken"},
        {"second fails", 1, {"first", "second"}, "second: broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        std::vector<std::string> reactions;
        std::vector<velm::Step> steps;
        for (const char* name : {"first", "second", "third"}) {
            // Taken before push_back, so the steps get indices 0, 1 and 2 in the same order that
            // failAt counts them.
            const int index = static_cast<int>(steps.size());
            // name and index are copied into each lambda because the loop moves on, while ran,
            // reactions and c are shared by reference. A failure of "second" adds "second/broken"
            // to reactions.
            steps.push_back({name,
                             [&, name, index]() -> velm::Status {
                                 ran.push_back(name);
                                 if (index == c.failAt) return velm::Error(velm::Errc::refused, "broken");
                                 return {};
                             },
                             [&, name](const velm::Error& e) { reactions.push_back(std::string(name) + "/" + e.message()); }});
        }
        // Only what RunSteps writes to stderr is captured, so a successful run must log nothing at
        // all.
        testing::internal::CaptureStderr();
        const velm::Status result = velm::RunSteps("Self-check", steps);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ran, c.ran);
        if (c.result.empty()) {
            EXPECT_TRUE(result);
            EXPECT_TRUE(reactions.empty());
            EXPECT_EQ(log, "");
        } else {
            // ASSERT rather than EXPECT, so error() is never read from a successful Status.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.result);
            EXPECT_TRUE(result.error().Is(velm::Errc::refused));
            // The reaction sees the step's own reason; the log names the procedure and the step.
            EXPECT_EQ(reactions, std::vector<std::string>{c.ran.back() + "/broken"});
            EXPECT_NE(log.find("Self-check: " + c.result), std::string::npos) << log;
        }
    }
}

// Both reactions are null. The throwing first step must be logged as "Self-check: unpack: disk
// gone", must leave RunSteps as the same std::runtime_error type, and must keep "apply" from
// running.
TEST(Steps, AnExceptionIsLoggedWithItsStepAndPassedOn) {
    bool after = false;
    const std::vector<velm::Step> steps = {
        {"unpack", []() -> velm::Status { throw std::runtime_error("disk gone"); }, nullptr},
        {"apply",
         [&]() -> velm::Status {
             after = true;
             return {};
         },
         nullptr},
    };
    testing::internal::CaptureStderr();
    EXPECT_THROW(velm::RunSteps("Self-check", steps), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(after);
    EXPECT_NE(log.find("Self-check: unpack: disk gone"), std::string::npos) << log;
}

}  // namespace
