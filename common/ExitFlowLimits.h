#pragma once

#include <cstdint>
#include <map>
#include <memory>

// How many descriptors the flows of a server's exit may hold, per client and in all. Every
// flow holds descriptors of the process (a TCP flow two, a UDP flow one) for as long as it is
// open; without a bound one member of the network could take the process to its open-file limit
// and leave every other member without an exit. Runs on the event-loop thread only.
class CExitFlowLimits {
public:
    struct Limits {
        uint64_t perClient = 0;  // descriptors one client's flows may hold
        uint64_t total = 0;      // descriptors all flows together may hold
    };

    // Below the process's open-file limit the program keeps a reserve for its own descriptors
    // (device, relay socket, event loop, backend exchanges, resolver): an eighth of the limit,
    // at least 256. The rest is the exit's, up to a fixed ceiling; one client gets at most half
    // of it, and never more than a fixed ceiling well above what a busy host uses.
    static constexpr uint64_t kMinimumReserve = 256;
    static constexpr uint64_t kReserveDivisor = 8;
    static constexpr uint64_t kTotalCeiling = 65536;
    static constexpr uint64_t kPerClientCeiling = 8192;
    static Limits ForDescriptorLimit(uint64_t openFileLimit);
    // From the soft RLIMIT_NOFILE in force.
    static Limits ForThisProcess();

    // One flow's share, given back when the ticket is released or destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept { *this = std::move(other); }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { Release(); }
        void Release();
        bool Held() const { return static_cast<bool>(mCounts); }

    private:
        friend class CExitFlowLimits;
        struct Counts;
        std::shared_ptr<Counts> mCounts;
        uint64_t mClient = 0;
        uint64_t mDescriptors = 0;
    };

    enum class Verdict { Admitted, OverClientLimit, OverTotalLimit };

    explicit CExitFlowLimits(Limits limits);
    void SetLimits(Limits limits) { mLimits = limits; }
    const Limits& GetLimits() const { return mLimits; }
    // Admits a flow of `client` that holds `descriptors`; its share goes into `ticket`.
    Verdict Admit(uint64_t client, uint64_t descriptors, Ticket& ticket);
    uint64_t UsedBy(uint64_t client) const;
    uint64_t Used() const;

private:
    Limits mLimits;
    // Shared with the tickets: a flow that outlives the engine gives its share back harmlessly.
    std::shared_ptr<Ticket::Counts> mCounts;
};

struct CExitFlowLimits::Ticket::Counts {
    std::map<uint64_t, uint64_t> byClient;
    uint64_t total = 0;
};
