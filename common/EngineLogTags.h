#pragma once

// The tags the engine's log lines carry when no session of their own tags them. One place, so
// that a concern's lines read the same from every file that writes them.

// Lines about the relay link, the peers, the backend, the name, the lifecycle and flows that
// have no session yet.
constexpr int kRelayTag = 0;
constexpr int kPeerTag = 0;
constexpr int kBackendTag = 0;
constexpr int kNameTag = 0;
constexpr int kControlTag = 0;
constexpr int kNatTag = 0;
// Lines about delivering a packet to the device or a peer.
constexpr int kDeliveryTag = -1;
// Lines about a packet the router could not place, and about capture files.
constexpr int kRouterTag = -2;
constexpr int kCaptureTag = -2;
// A session's tag before its NAT gives it one.
constexpr int kUntaggedSession = -1;
