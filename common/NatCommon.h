#pragma once

// What the TCP and the UDP NAT share: the socket types they name and the tags of their lines.
// Internal to the engine's NAT sources.

#include "SockaddrUnion.h"
#include "SocketEvent.h"

using TaskProcessor::AddressLength;
using TaskProcessor::CSocketEvent;
using TaskProcessor::FromStorage;
using TaskProcessor::sockaddr_union;

// Lines about a packet the router could not hand to a NAT.
constexpr int kRouterTag = -2;
// Lines about a flow before it has a session of its own to tag them with.
constexpr int kNatTag = 0;
