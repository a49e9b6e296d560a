#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

// The sockets through which a server's exit carries its flows, each by both its ends (protocol,
// local address and port, remote address and port) with the flow that owns it. The route check
// before a flow asks the kernel about the destination alone, but the kernel routes the socket
// with its protocol, its ports and its source address too: a policy rule on any of these, or a
// multipath route hashed on ports, can send the exit's own packet into the node's device, where
// it would come back as the host's own new flow, whose socket would send it there again.
// A packet from the device is the exit's own only when its protocol, source address and port
// are a socket's local end and its destination address and port that socket's remote end: such
// a packet keeps both ends of the socket that sent it, and the kernel never gives two sockets of
// one protocol the same two ends. A local end alone proves nothing: the kernel lets any user's
// socket share an exit socket's local port as long as the remote differs, and that socket's
// packets into the device are the host's own new flows. Event-loop thread only.
class CExitSocketIndex {
    struct Ends {
        uint8_t protocol = 0;
        uint8_t family = 0;
        uint16_t localPort = 0;  // network order
        uint16_t remotePort = 0;
        std::array<unsigned char, 16> local{};
        std::array<unsigned char, 16> remote{};
        bool operator==(const Ends&) const = default;
    };
    struct EndsHash {
        size_t operator()(const Ends& ends) const;
    };
    using Table = std::unordered_map<Ends, uint64_t, EndsHash>;

public:
    // One socket's place in the index, held by its flow: released (or destroyed) it takes the
    // socket out, so that a closed flow's ends never stay for a later socket of the host to meet.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& other) noexcept { *this = std::move(other); }
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { Release(); }
        void Release();
        bool Held() const { return !mTable.expired(); }

    private:
        friend class CExitSocketIndex;
        std::weak_ptr<Table> mTable;
        Ends mEnds;
        uint64_t mFlow = 0;
    };

    CExitSocketIndex() : mTable(std::make_shared<Table>()) {}

    // Enters the socket of `flow` (not 0) whose local end the kernel gave it (`local`, from
    // getsockname after its connect), connected to `remote`; `entry` holds its place (one held
    // before is given up first). False, and nothing entered, when either end is not IPv4 or IPv6
    // or the two are of different families.
    bool Add(uint8_t protocol, const sockaddr_storage& local, const sockaddr_storage& remote,
             uint64_t flow, Entry& entry);
    // The flow whose socket has `source` as its local end and `destination` as its remote end,
    // 0 when none has both.
    uint64_t Find(uint8_t protocol, const sockaddr_storage& source,
                  const sockaddr_storage& destination) const;
    bool Empty() const { return mTable->empty(); }
    size_t Size() const { return mTable->size(); }

private:
    static bool EndsOf(uint8_t protocol, const sockaddr_storage& local,
                       const sockaddr_storage& remote, Ends& ends);

    // Shared with the entries' weak references: an entry that outlives the index lets go of
    // nothing.
    std::shared_ptr<Table> mTable;
};
