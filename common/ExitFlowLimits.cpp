#include "ExitFlowLimits.h"

#include <sys/resource.h>

#include <algorithm>

CExitFlowLimits::Limits CExitFlowLimits::ForDescriptorLimit(uint64_t openFileLimit) {
    uint64_t reserve = std::max(kMinimumReserve, openFileLimit / kReserveDivisor);
    Limits limits;
    limits.total = openFileLimit > reserve ? openFileLimit - reserve : 0;
    limits.total = std::min(limits.total, kTotalCeiling);
    limits.perClient = std::min(limits.total / 2, kPerClientCeiling);
    return limits;
}

CExitFlowLimits::Limits CExitFlowLimits::ForThisProcess() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ForDescriptorLimit(kTotalCeiling + kTotalCeiling / 4);
    return ForDescriptorLimit(limit.rlim_cur);
}

CExitFlowLimits::CExitFlowLimits(Limits limits)
    : mLimits(limits), mCounts(std::make_shared<Ticket::Counts>()) {}

CExitFlowLimits::Verdict CExitFlowLimits::Admit(uint64_t client, uint64_t descriptors,
                                                Ticket& ticket) {
    ticket.Release();
    uint64_t& used = mCounts->byClient[client];
    if (used + descriptors > mLimits.perClient) {
        if (used == 0) mCounts->byClient.erase(client);
        return Verdict::OverClientLimit;
    }
    if (mCounts->total + descriptors > mLimits.total) {
        if (used == 0) mCounts->byClient.erase(client);
        return Verdict::OverTotalLimit;
    }
    used += descriptors;
    mCounts->total += descriptors;
    ticket.mCounts = mCounts;
    ticket.mClient = client;
    ticket.mDescriptors = descriptors;
    return Verdict::Admitted;
}

uint64_t CExitFlowLimits::UsedBy(uint64_t client) const {
    auto found = mCounts->byClient.find(client);
    return found == mCounts->byClient.end() ? 0 : found->second;
}

uint64_t CExitFlowLimits::Used() const { return mCounts->total; }

CExitFlowLimits::Ticket& CExitFlowLimits::Ticket::operator=(Ticket&& other) noexcept {
    if (this == &other) return *this;
    Release();
    mCounts = std::move(other.mCounts);
    mClient = other.mClient;
    mDescriptors = other.mDescriptors;
    other.mCounts.reset();
    return *this;
}

void CExitFlowLimits::Ticket::Release() {
    if (!mCounts) return;
    auto found = mCounts->byClient.find(mClient);
    if (found != mCounts->byClient.end()) {
        found->second -= std::min(found->second, mDescriptors);
        if (found->second == 0) mCounts->byClient.erase(found);
    }
    mCounts->total -= std::min(mCounts->total, mDescriptors);
    mCounts.reset();
}
