// The once-a-second sweep: which TCP sessions it closes after how long without activity, that
// closed sessions leave every table ten seconds later, and that their sockets are gone.

#include <dirent.h>
#include <gtest/gtest.h>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"

namespace {

// Counts the entries under /proc/self/fd. The listing's own descriptor and any dot entries are
// counted too, so the tests only compare two counts taken the same way.
size_t OpenDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) ++count;
    if (dir) closedir(dir);
    return count;
}

// Reads the session's closeTime through OnSession; any nonzero value means the sweep has closed
// it.
bool IsClosed(EngineHarness& engine, const Access::TcpSession& session) {
    bool closed = false;
    Access::OnSession(*engine, session, [&](auto& s) { closed = s.closeTime != 0; });
    return closed;
}

TEST(Expiry, IdleTcpSessionsCloseByTheirStage) {
    // Each stage is probed one second on either side of its idle limit: 3600 s for a remote
    // accepted session, 60 s for a remote unaccepted one, 300 s for a local one. Only the first
    // kind's close counts as an error, so errors stays at 1 after the second case.
    struct Case {
        bool remote, accepted;
        int64_t idleSeconds;
        const char* line;  // the line of the close; null: stays open
        uint64_t errors;   // closes counted as errors so far
    } cases[] = {
        {true, true, 3599, nullptr, 0},
        {true, true, 3601, "closed with unknown reason", 1},
        {true, false, 59, nullptr, 1},
        {true, false, 61, " timed out before the completion", 1},
        {false, false, 299, nullptr, 1},
        {false, false, 301, " timed out: could not connect to 192.0.2.80:", 1},
    };
    EngineHarness engine;
    uint16_t port = 50000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idleSeconds));
        auto session = Access::AddTcpSession(*engine, ++port, c.remote, c.accepted);
        Access::Backdate(*engine, session, c.idleSeconds);
        // The count is taken before the sweep so that the check after it sees exactly one new
        // line.
        size_t lines = c.line ? engine.Log().Count(c.line) : 0;
        Access::Sweep(*engine);
        EXPECT_EQ(IsClosed(engine, session), c.line != nullptr);
        if (c.line) {
            EXPECT_EQ(engine.Log().Count(c.line), lines + 1);
        }
        EXPECT_EQ(Access::TablesOf(*engine).closedWithErrors, c.errors);
    }
    // Each flow has two table entries and counts once.
    auto tables = Access::TablesOf(*engine);
    // Swept sessions are still listed: six flows give 12 entries and six active and dynamic
    // sessions.
    EXPECT_EQ(tables.tcpEntries, 2 * std::size(cases));
    EXPECT_EQ(tables.activeTcp, std::size(cases));
    EXPECT_EQ(tables.dynamicSessions, std::size(cases));
}

TEST(Expiry, ClosedSessionsLeaveEveryTableTenSecondsLaterWithTheirSockets) {
    EngineHarness engine;
    size_t before = OpenDescriptors();
    auto session = Access::AddTcpSession(*engine, 50100, true, true);
    // One accepted remote session holds three descriptors, and its close releases all three.
    EXPECT_EQ(OpenDescriptors(), before + 3);
    Access::Backdate(*engine, session, 4000);
    Access::Sweep(*engine);
    ASSERT_TRUE(IsClosed(engine, session));
    EXPECT_EQ(OpenDescriptors(), before);

    // Nine seconds after the close, both entries, the session and its three socket records remain.
    // After eleven seconds, all of them are gone.
    struct Case {
        time_t closedSecondsAgo;
        size_t entries, sessions, sockets;
    } cases[] = {{9, 2, 1, 3}, {11, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closedSecondsAgo);
        Access::Backdate(*engine, session, 4000, c.closedSecondsAgo);
        Access::Sweep(*engine);
        auto tables = Access::TablesOf(*engine);
        EXPECT_EQ(tables.tcpEntries, c.entries);
        EXPECT_EQ(tables.sessions, c.sessions);
        EXPECT_EQ(tables.sockets, c.sockets);
    }
}

}  // namespace
