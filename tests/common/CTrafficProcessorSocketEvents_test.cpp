// Completions of session sockets: the registry's dispatcher hands each to the handler of its
// session's kind and marks the session active; the stream step below it knows only UDP and TCP.

#include <errno.h>

#include "common/CTrafficProcessorTestAccess.h"
#include "common/EngineHarness.h"
#include "common/EngineTestTypes.h"
#include "common/NatTestSupport.h"

namespace {

using namespace nat_test;
using TaskProcessor::CSocketEvent;

using SocketEvents = NatInNamespace;

// Builds a failed completion of the given kind, with an error flag, ECONNREFUSED as the error and
// a size of -1, so a handler takes its error path; the UDP line below embeds that errno number.
CSocketEvent Failed(uint32_t kind) {
    CSocketEvent event{};
    event.isError = true;
    event.error = ECONNREFUSED;
    event.size = -1;
    event.kind = kind;
    return event;
}

TEST_F(SocketEvents, DispatcherHandsEachKindToItsOwnHandlerAndMarksItActive) {
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        // Routing one device datagram to a bound target opens the UDP session the first case uses.
        UdpSocket target(kDestination, 7100);
        ASSERT_TRUE(target.Bound());
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.3", 41100, kDestination, 7100, Text("u"))));
        auto udp = Access::UdpSessions(*engine);
        ASSERT_EQ(udp.size(), 1u);
        struct Case {
            const char* kind;
            Access::SessionVariant session;
            uint32_t event;
            std::string line;  // what only that kind's handler says of a failed socket
        } cases[] = {
            {"UDP", udp[0], CSocketEvent::kReceive,
             std::string("UDP ") + kDestination +
                 ":7100 cannot be processed because of error on socket: " +
                 std::to_string(ECONNREFUSED)},
            {"TCP", Access::AddTcpSession(*engine, 40100, false, false), CSocketEvent::kConnect,
             "192.0.2.80:40100 cannot be processed - socket cannot be connected: "},
            {"resolver", Access::AddResolverSession(*engine, "waiting.test"),
             CSocketEvent::kReceive,
             "Resolve for waiting.test cannot be finished: error on socket"},
        };
        // Each session is pushed 100 back in time first, so a fresh activity mark is strictly
        // greater than the recorded one; the final true sends the event through the dispatcher.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            Access::Backdate(*engine, c.session, 100);
            int64_t before = Access::LastActivity(*engine, c.session);
            EXPECT_FALSE(Access::SocketEvent(*engine, c.session, Failed(c.event), true));
            EXPECT_GT(Access::LastActivity(*engine, c.session), before);
            // Exactly one such line shows the event reached that kind's handler.
            EXPECT_EQ(engine.Log().Count(c.line), 1u);
        }
        // None of the kinds fell through to the stream step.
        EXPECT_EQ(engine.Log().Count("Unknown stream type"), 0u);
    });
}

TEST_F(SocketEvents, StreamStepRefusesAResolverEntry) {
    Inside([&](EngineHarness& engine, MemoryVpn&) {
        Access::SessionVariant resolver = Access::AddResolverSession(*engine, "stray.test");
        Access::Backdate(*engine, resolver, 100);
        int64_t before = Access::LastActivity(*engine, resolver);
        // false skips the dispatcher and feeds the stream step directly, which has no branch for a
        // resolver entry.
        EXPECT_FALSE(Access::SocketEvent(*engine, resolver, Failed(CSocketEvent::kReceive), false));
        EXPECT_EQ(engine.Log().Count("Unknown stream type"), 1u);
        // Neither marked active nor handled as a resolver.
        EXPECT_EQ(Access::LastActivity(*engine, resolver), before);
        EXPECT_EQ(engine.Log().Count("stray.test"), 0u);
    });
}

TEST_F(SocketEvents, AnAnswerComesThroughTheDispatcherAndMarksTheFlowActive) {
    Inside([&](EngineHarness& engine, MemoryVpn& vpn) {
        // echo records the source the datagram came from, which is where answers must go to reach
        // the flow.
        UdpSocket echo(kDestination, 7101);
        ASSERT_TRUE(echo.Bound());
        ASSERT_TRUE(Access::Route(*engine, 0,
                                  UdpPacket("172.30.0.3", 41101, kDestination, 7101, Text("q"))));
        Bytes received, packet;
        sockaddr_in from{};
        ASSERT_TRUE(echo.Receive(received, from));
        auto sessions = Access::UdpSessions(*engine);
        ASSERT_EQ(sessions.size(), 1u);
        Access::SessionVariant flow = sessions[0];
        // Backdated before the answer, so the later comparison shows that the answer itself marked
        // the flow active.
        Access::Backdate(*engine, flow, 100);
        int64_t before = Access::LastActivity(*engine, flow);

        // The answer arrives on the flow's socket, goes through the dispatcher to the UDP handler
        // and is written to the device as a datagram.
        echo.SendTo(Text("answer"), from);
        ASSERT_TRUE(vpn.TakeWritten(packet));
        EXPECT_EQ(ReadDatagram(packet).payload, Text("answer"));
        EXPECT_GT(Access::LastActivity(*engine, flow), before);
        // The flow reads on: a second answer reaches the device too.
        echo.SendTo(Text("again"), from);
        ASSERT_TRUE(vpn.TakeWritten(packet));
        EXPECT_EQ(ReadDatagram(packet).payload, Text("again"));
    });
}

}  // namespace
