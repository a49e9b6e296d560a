// The DNS cache: host names seen in DNS traffic, each with a fake IPv4 address of the fake
// subnet, its IPv6 form and the real addresses learned for it. Three maps find a record by name
// and by any of its addresses, fake or real. An index orders the records by expiry
// (DnsExpiryIndex.h), so that the sweep costs what has expired and not what the cache holds, and
// so that a full cache (its bounds are in DnsCacheLimits.h) can drop the record that expires
// first.

#include <arpa/inet.h>
#include <limits.h>
#include <string.h>

#include <random>

#include "CTrafficProcessor.h"
#include "DnsCacheLimits.h"
#include "NetTools.h"

namespace {

// TTLs from this value on never expire.
constexpr unsigned kTtlForever = 0x20000000;
constexpr time_t kMinimumLifetime = 600;
constexpr unsigned kTtlOfLookup = 600000;
// Host numbers below this one are never handed out.
constexpr uint32_t kFirstFakeHost = 10;

time_t ExpiryFromTtl(unsigned ttl) {
    time_t lifetime = ttl >= kTtlForever
                          ? INT_MAX
                          : std::max<time_t>(4 * static_cast<time_t>(ttl), kMinimumLifetime);
    return time(nullptr) + lifetime;
}

template <class Set>
typename Set::value_type RandomElement(const Set& set) {
    std::random_device device("default");
    unsigned long value = device() % 2147483647UL;
    std::minstd_rand0 engine(value == 0 ? 1 : value);
    std::uniform_int_distribution<size_t> pick(0, set.size() - 1);
    auto it = set.begin();
    std::advance(it, pick(engine));
    return *it;
}

bool IsZero(const in6_addr& address) {
    static const in6_addr zero{};
    return memcmp(&address, &zero, sizeof(zero)) == 0;
}

template <class Set>
bool AddBounded(Set& set, const typename Set::value_type& address) {
    if (set.size() >= DnsCacheLimits::kMaxRealAddressesPerFamily) return false;
    return set.insert(address).second;
}

// Erases the entry for `key` only when it still belongs to `record`: an address that another
// name registered later, or a name made again, is the other record's.
template <class Map, class Record>
void EraseIfHeldBy(Map& map, const typename Map::key_type& key, const Record& record) {
    auto found = map.find(key);
    if (found != map.end() && found->second == record) map.erase(found);
}

}  // namespace

in_addr CTrafficProcessor::DnsRecord::GetRealIp4() const { return RandomElement(realIp4); }

in6_addr CTrafficProcessor::DnsRecord::GetRealIp6() const { return RandomElement(realIp6); }

bool CTrafficProcessor::DnsRecord::AddRealIp4(const in_addr& address) {
    return AddBounded(realIp4, address);
}

bool CTrafficProcessor::DnsRecord::AddRealIp6(const in6_addr& address) {
    return AddBounded(realIp6, address);
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::CreateDnsRecNoLock(const std::string& name,
                                                                      in_addr fakeIp4,
                                                                      in6_addr fakeIp6,
                                                                      unsigned ttl) {
    // A full cache first drops the record that expires first.
    while (mDnsExpiry.IsFull()) EraseDnsRecNoLock(mDnsExpiry.Front());
    auto record = std::make_shared<DnsRecord>();
    record->name = name;
    record->fakeIp4 = fakeIp4;
    record->fakeIp6 = fakeIp6;
    record->expiry = ExpiryFromTtl(ttl);
    mDnsExpiry.Add(record);
    if (fakeIp4.s_addr != 0) mDnsByFakeIp4[fakeIp4] = record;
    if (!IsZero(fakeIp6)) mDnsByFakeIp6[fakeIp6] = record;
    mDnsByName[name] = record;
    return record;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::GetDnsPtrForName(const std::string& name,
                                                                    bool create) {
    CleanupDNSCasheNoLock(false);
    // A name looked up again lives on as if it had just been asked.
    auto found = mDnsByName.find(name);
    if (found != mDnsByName.end() && found->second) {
        SetDnsRecExpiryNoLock(found->second, ExpiryFromTtl(kTtlOfLookup));
        return found->second;
    }
    if (!create) return nullptr;
    in_addr fake4 = GetFakeIPNoLock();
    return CreateDnsRecNoLock(name, fake4, CNetTools::GetIp6FromIp4(fake4, true), kTtlOfLookup);
}

void CTrafficProcessor::RegisterDnsRecByRealIps(DnsRecordPtr record) {
    if (!record) return;
    for (const in_addr& address : record->realIp4) mDnsByFakeIp4[address] = record;
    for (const in6_addr& address : record->realIp6) mDnsByFakeIp6[address] = record;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::GetDnsRecFromIP(in_addr address) {
    CleanupDNSCasheNoLock(false);
    auto found = mDnsByFakeIp4.find(address);
    return found == mDnsByFakeIp4.end() ? nullptr : found->second;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::GetDnsRecFromIP(in6_addr address) {
    CleanupDNSCasheNoLock(false);
    auto found = mDnsByFakeIp6.find(address);
    return found == mDnsByFakeIp6.end() ? nullptr : found->second;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::GetDnsRecFromIP(
    const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return GetDnsRecFromIP(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    if (address.ss_family == AF_INET6)
        return GetDnsRecFromIP(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return nullptr;
}

CTrafficProcessor::DnsRecordPtr CTrafficProcessor::GetDnsRecFromIP(
    const TaskProcessor::sockaddr_union& address) {
    return GetDnsRecFromIP(address.storage);
}

in_addr CTrafficProcessor::GetFakeIPNoLock() {
    uint32_t hostMask = ~ntohl(CNetTools::m_fakeIp4Mask);
    bool wrapped = false;
    for (;;) {
        uint32_t host = (mFakeIpCounter + 1) & hostMask;
        mFakeIpCounter = host;
        if (host < kFirstFakeHost) {
            if (wrapped) return in_addr{};  // every host number is taken
            mFakeIpCounter = host = kFirstFakeHost;
            wrapped = true;
        }
        in_addr candidate;
        candidate.s_addr = CNetTools::m_fakeIp4Subnet.s_addr | htonl(host);
        if (mDnsByFakeIp4.find(candidate) == mDnsByFakeIp4.end()) return candidate;
    }
}

in_addr CTrafficProcessor::GetIP4ForName(const std::string& name, bool create) {
    DnsRecordPtr record = GetDnsPtrForName(name, create);
    if (!record) return in_addr{};
    return record->realIp4.empty() ? record->fakeIp4 : record->GetRealIp4();
}

in6_addr CTrafficProcessor::GetIP6ForName(const std::string& name, bool create) {
    DnsRecordPtr record = GetDnsPtrForName(name, create);
    if (!record) return in6_addr{};
    return record->realIp6.empty() ? record->fakeIp6 : record->GetRealIp6();
}

bool CTrafficProcessor::SetTtlForRec(DnsRecordPtr record, unsigned ttl) {
    if (!record) return false;
    SetDnsRecExpiryNoLock(record, ExpiryFromTtl(ttl));
    return true;
}

void CTrafficProcessor::SetDnsRecExpiryNoLock(const DnsRecordPtr& record, time_t expiry) {
    mDnsExpiry.SetExpiry(record, expiry);
}

// Takes the record out of the index and every map entry that still leads to it.
void CTrafficProcessor::EraseDnsRecNoLock(DnsRecordPtr record) {
    mDnsExpiry.Remove(*record);
    EraseIfHeldBy(mDnsByName, record->name, record);
    if (record->fakeIp4.s_addr != 0) EraseIfHeldBy(mDnsByFakeIp4, record->fakeIp4, record);
    if (!IsZero(record->fakeIp6)) EraseIfHeldBy(mDnsByFakeIp6, record->fakeIp6, record);
    for (const in_addr& address : record->realIp4) EraseIfHeldBy(mDnsByFakeIp4, address, record);
    for (const in6_addr& address : record->realIp6) EraseIfHeldBy(mDnsByFakeIp6, address, record);
}

void CTrafficProcessor::SweepExpiredDnsRecsNoLock(time_t now) {
    while (DnsRecordPtr expired = mDnsExpiry.FrontExpiredBefore(now)) EraseDnsRecNoLock(expired);
}

template <class Map>
void CTrafficProcessor::CleanupDNSCasheFor(Map& map) {
    time_t now = time(nullptr);
    for (auto it = map.begin(); it != map.end();) {
        if (!it->second || it->second->expiry < now)
            it = map.erase(it);
        else
            ++it;
    }
}

bool CTrafficProcessor::CleanupDNSCasheNoLock(bool force) {
    if (!force && !mDnsExpiry.CountLookup()) return false;
    SweepExpiredDnsRecsNoLock(time(nullptr));
    // Asked for at once, the sweep also walks the maps for entries without a record.
    if (force) {
        CleanupDNSCasheFor(mDnsByName);
        CleanupDNSCasheFor(mDnsByFakeIp4);
        CleanupDNSCasheFor(mDnsByFakeIp6);
    }
    return true;
}
