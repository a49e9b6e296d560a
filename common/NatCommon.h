#pragma once

// What the TCP and the UDP NAT (and the DNS interception on the UDP path) share: the socket
// types they name, the tags of their lines and how an address reads in them. Internal to the
// engine's NAT sources.

#include <cstdint>
#include <string>

#include "DnsParser.h"
#include "EngineLogTags.h"
#include "NetTools.h"
#include "TaskManagment/SockaddrUnion.h"
#include "TaskManagment/SocketEvent.h"

using TaskProcessor::AddressLength;
using TaskProcessor::CSocketEvent;
using TaskProcessor::FromStorage;
using TaskProcessor::sockaddr_union;

using DnsParser::kDnsPort;
// Flows to this port keep a longer idle time than other UDP flows.
constexpr uint16_t kHttpsPort = 443;

// An address with its port, as "address:port".
inline std::string Endpoint(const sockaddr_storage& address) {
    return CNetTools::IpToStr(address) + ":" + std::to_string(CNetTools::GetPort(address));
}
inline std::string Endpoint(const TaskProcessor::sockaddr_union& address) {
    return Endpoint(address.storage);
}
