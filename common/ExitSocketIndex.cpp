#include "ExitSocketIndex.h"

#include <netinet/in.h>
#include <string.h>

namespace {

// A 64-bit finalizer (MurmurHash3's): every input bit reaches every output bit, so that names
// that differ only in their port spread over the buckets.
uint64_t Mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

}  // namespace

size_t CExitSocketIndex::NameHash::operator()(const Name& name) const {
    uint64_t low, high;
    memcpy(&low, name.address.data(), sizeof(low));
    memcpy(&high, name.address.data() + sizeof(low), sizeof(high));
    uint64_t head = uint64_t(name.protocol) << 24 | uint64_t(name.family) << 16 | name.port;
    return static_cast<size_t>(Mix(low ^ Mix(high ^ Mix(head))));
}

bool CExitSocketIndex::NameOf(uint8_t protocol, const sockaddr_storage& address, Name& name) {
    name = Name{};
    name.protocol = protocol;
    name.family = static_cast<uint8_t>(address.ss_family);
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        name.port = v4.sin_port;
        memcpy(name.address.data(), &v4.sin_addr, sizeof(v4.sin_addr));
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        name.port = v6.sin6_port;
        memcpy(name.address.data(), &v6.sin6_addr, sizeof(v6.sin6_addr));
        return true;
    }
    return false;
}

bool CExitSocketIndex::Add(uint8_t protocol, const sockaddr_storage& local,
                           const sockaddr_storage& remote, uint64_t flow, Entry& entry) {
    entry.Release();
    Name name;
    Socket socket;
    if (flow == 0 || !NameOf(protocol, local, name)) return false;
    NameOf(protocol, remote, socket.remote);
    socket.flow = flow;
    mTable->emplace(name, socket);
    entry.mTable = mTable;
    entry.mName = name;
    entry.mFlow = flow;
    return true;
}

uint64_t CExitSocketIndex::Find(uint8_t protocol, const sockaddr_storage& source,
                                const sockaddr_storage& destination) const {
    Name name, remote;
    if (!NameOf(protocol, source, name)) return 0;
    auto [first, last] = mTable->equal_range(name);
    if (first == last) return 0;
    NameOf(protocol, destination, remote);
    for (auto it = first; it != last; ++it)
        if (it->second.remote == remote) return it->second.flow;
    // Whatever the host did to the packet's destination on its way (a rewrite of the host's own
    // firewall, say), its source is the exit's own.
    return first->second.flow;
}

CExitSocketIndex::Entry& CExitSocketIndex::Entry::operator=(Entry&& other) noexcept {
    if (this == &other) return *this;
    Release();
    mTable = std::move(other.mTable);
    mName = other.mName;
    mFlow = other.mFlow;
    other.mTable.reset();
    return *this;
}

void CExitSocketIndex::Entry::Release() {
    std::shared_ptr<Table> table = mTable.lock();
    mTable.reset();
    if (!table) return;
    auto [first, last] = table->equal_range(mName);
    for (auto it = first; it != last; ++it) {
        if (it->second.flow == mFlow) {
            table->erase(it);
            return;
        }
    }
}
