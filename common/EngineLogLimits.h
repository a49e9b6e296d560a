#pragma once

#include <cstdint>

#include "LogRateLimit.h"

// The engine's lines that input from outside can cause once per datagram or packet hold one
// limiter per kind of line here, so that a flood cannot flood the log too. Event-loop thread.

// Relay link, peers, relay output, router, device and exit.
struct SInputLogLimits {
    CLogRateLimit foreignSender, readError, shortControl;          // relay link
    CLogRateLimit unknownTunnel, wireguardError, relayWrite;       // peers, relay output
    CLogRateLimit unparsable, foreignSource, noSession, protocol;  // router
    CLogRateLimit deviceWrite;
    CLogRateLimit serverHost, vpnNetwork, flowLimit, stopPacket;  // exit
    CLogRateLimit hostRoute;
};

// The NATs: a device decides how many flows it starts and where they go.
struct SNatLogLimits {
    // When the last "Drop DNS connection over TCP" line was written, in steady-clock
    // nanoseconds (zero until the first); the line is written at most once a minute.
    int64_t lastDnsOverTcp = 0;
    // UDP flows whose socket could not be made or connected.
    CLogRateLimit udpSocketFailure;
    // SYNs to the TCP NAT's own internal address, and TCP flows whose destination refused or
    // could not be reached: a device can send either as fast as it likes.
    CLogRateLimit tcpInternal, tcpConnectFailure;
    // Flows that the other end ends at once: a client that resets each new connection, a
    // destination that answers every datagram with an ICMP error. Each closes its flow, so the
    // flow limit does not bound how many there are. A destination that resets while data is on
    // its way to it fails the write instead of the read.
    CLogRateLimit tcpReadFailure, tcpWriteFailure, udpSocketError;
    // Queries a client sends to port 53 that do not parse, each from a port of its choosing:
    // the error line and, at debug level, the message dumped.
    CLogRateLimit dnsUnparsable, dnsPacketDump;
};
