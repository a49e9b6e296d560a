// The engine's traffic rule: loaded as a whole or not at all, and checked without storing.

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"

namespace {

TEST(EngineRule, IsReplacedOnlyWhenTargetsAndPortsBothLoad) {
    EngineHarness engine;
    ASSERT_TRUE((*engine).setRule(false, "Example.COM; 10.0.0.1-10.0.0.9", "80, 443"));
    CRule stored = Access::Rule(*engine);
    EXPECT_EQ(stored.mTargets.size(), 2u);
    ASSERT_EQ(stored.mPorts.size(), 2u);
    EXPECT_EQ(stored.mPorts[1].first, 443);

    struct Case {
        const char* targets;
        const char* ports;
        const char* message;
    } refused[] = {{"host_name", "80", "Incorrect symbol(s) found."},
                   // The targets are read first: their fault is the one reported.
                   {"a b", "0", "Unexpected blank space found."},
                   {"example.org", "90-80", "The first port number in the range cannot be"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.targets);
        EXPECT_FALSE((*engine).setRule(false, c.targets, c.ports));
        EXPECT_EQ((*engine).checkRule(false, c.targets, c.ports).rfind(c.message, 0), 0u);
        EXPECT_EQ(Access::Rule(*engine).mTargetsText, "Example.COM; 10.0.0.1-10.0.0.9");
    }
    // A check never stores what it loaded.
    EXPECT_EQ((*engine).checkRule(false, "other.org", "22"), "");
    EXPECT_EQ(Access::Rule(*engine).mPortsText, "80, 443");
}

}  // namespace
