#include "ExitSocketIndex.h"

#include <netinet/in.h>
#include <string.h>

namespace {

// A 64-bit finalizer (MurmurHash3's): every input bit reaches every output bit, so that sockets
// that differ only in a port spread over the buckets.
uint64_t Mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

uint64_t MixAddress(uint64_t seed, const std::array<unsigned char, 16>& address) {
    uint64_t low, high;
    memcpy(&low, address.data(), sizeof(low));
    memcpy(&high, address.data() + sizeof(low), sizeof(high));
    return Mix(low ^ Mix(high ^ seed));
}

// The address and port of one end; false for a family other than IPv4 and IPv6.
bool EndOf(const sockaddr_storage& name, std::array<unsigned char, 16>& address, uint16_t& port) {
    if (name.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(name);
        port = v4.sin_port;
        memcpy(address.data(), &v4.sin_addr, sizeof(v4.sin_addr));
        return true;
    }
    if (name.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(name);
        port = v6.sin6_port;
        memcpy(address.data(), &v6.sin6_addr, sizeof(v6.sin6_addr));
        return true;
    }
    return false;
}

}  // namespace

size_t CExitSocketIndex::EndsHash::operator()(const Ends& ends) const {
    uint64_t head = uint64_t(ends.protocol) << 48 | uint64_t(ends.family) << 32 |
                    uint64_t(ends.localPort) << 16 | ends.remotePort;
    return static_cast<size_t>(MixAddress(MixAddress(Mix(head), ends.local), ends.remote));
}

bool CExitSocketIndex::EndsOf(uint8_t protocol, const sockaddr_storage& local,
                              const sockaddr_storage& remote, Ends& ends) {
    ends = Ends{};
    ends.protocol = protocol;
    ends.family = static_cast<uint8_t>(local.ss_family);
    return local.ss_family == remote.ss_family && EndOf(local, ends.local, ends.localPort) &&
           EndOf(remote, ends.remote, ends.remotePort);
}

bool CExitSocketIndex::Add(uint8_t protocol, const sockaddr_storage& local,
                           const sockaddr_storage& remote, uint64_t flow, Entry& entry) {
    entry.Release();
    Ends ends;
    if (flow == 0 || !EndsOf(protocol, local, remote, ends)) return false;
    // The kernel has just given these ends to this socket, so no other socket holds them now:
    // a row left for them belongs to a socket that is gone.
    (*mTable)[ends] = flow;
    entry.mTable = mTable;
    entry.mEnds = ends;
    entry.mFlow = flow;
    return true;
}

uint64_t CExitSocketIndex::Find(uint8_t protocol, const sockaddr_storage& source,
                                const sockaddr_storage& destination) const {
    Ends ends;
    if (!EndsOf(protocol, source, destination, ends)) return 0;
    auto found = mTable->find(ends);
    return found == mTable->end() ? 0 : found->second;
}

CExitSocketIndex::Entry& CExitSocketIndex::Entry::operator=(Entry&& other) noexcept {
    if (this == &other) return *this;
    Release();
    mTable = std::move(other.mTable);
    mEnds = other.mEnds;
    mFlow = other.mFlow;
    other.mTable.reset();
    return *this;
}

void CExitSocketIndex::Entry::Release() {
    std::shared_ptr<Table> table = mTable.lock();
    mTable.reset();
    if (!table) return;
    // The row may since have gone to a later socket with the same ends: that one stays.
    auto found = table->find(mEnds);
    if (found != table->end() && found->second == mFlow) table->erase(found);
}
