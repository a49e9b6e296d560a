#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "TaskManagment/SockaddrUnion.h"

// How a proxy protocol would take part in a NAT connection: it is handed the target, produces
// the bytes that open the way through the proxy and then passes data both ways. The engine
// holds the proxy settings but this program never configures a proxy, so the only
// implementation is a direct pass-through.
class CProxy {
public:
    // The target of a proxied connection: an address, or a host name with its port.
    struct socket_addr_type {
        TaskProcessor::sockaddr_union address;
        char hostName[142];
        uint16_t port;  // host order, for a host name
    };

    struct SResult {
        std::string message;
        int code = 0;
        int failed = 0;
    };

    virtual ~CProxy() = default;
    virtual bool StartHandshake(std::vector<uint8_t>& out, socket_addr_type target) = 0;
    virtual SResult ProcessUpstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                        std::vector<uint8_t>&) = 0;
    virtual SResult ProcessDownstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                          std::vector<uint8_t>&) = 0;
    virtual bool NeedRemoteData() = 0;
    virtual bool NeedLocalData() = 0;
    virtual bool NeedAction() { return NeedRemoteData() || NeedLocalData(); }
    virtual socket_addr_type getConnectionAddress() = 0;
    virtual void updateConnectionAddress(socket_addr_type target) = 0;
    virtual std::string getProxyErrorMessageInCaseOfSocketError() = 0;
};

static_assert(sizeof(CProxy::socket_addr_type) == 272);
static_assert(std::is_trivially_copyable_v<CProxy::socket_addr_type>);

// No proxy at all: the connection goes straight to its target.
class CPseudoProxy : public CProxy {
public:
    bool StartHandshake(std::vector<uint8_t>& out, socket_addr_type target) override;
    SResult ProcessUpstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                std::vector<uint8_t>&) override;
    SResult ProcessDownstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                  std::vector<uint8_t>&) override;
    bool NeedRemoteData() override { return false; }
    bool NeedLocalData() override { return false; }
    socket_addr_type getConnectionAddress() override { return mTarget; }
    void updateConnectionAddress(socket_addr_type target) override { mTarget = target; }
    std::string getProxyErrorMessageInCaseOfSocketError() override { return {}; }

private:
    socket_addr_type mTarget{};
};
