// The direct pass-through behind the proxy interface.

#include "Proxy.h"

bool CPseudoProxy::StartHandshake(std::vector<uint8_t>&, socket_addr_type target) {
    mTarget = target;
    return true;
}

CProxy::SResult CPseudoProxy::ProcessUpstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                                  std::vector<uint8_t>&) {
    return {"ProcessUpstreamData is not implemented", 0, 1};
}

CProxy::SResult CPseudoProxy::ProcessDownstreamData(std::vector<uint8_t>&, std::vector<uint8_t>&,
                                                    std::vector<uint8_t>&) {
    return {"ProcessDownstreamData  is not implemented", 0, 1};
}
