#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

// The local names (protocol, address, port) of the sockets through which a server's exit carries
// its flows, each with the flow that owns it. The route check before a flow asks the kernel about
// the destination alone, but the kernel routes the socket with its protocol, its ports and its
// source address too: a policy rule on any of these, or a multipath route hashed on ports, can
// send the exit's own packet into the node's device, where it would come back as the host's own
// new flow, whose socket would send it there again. A packet from the device whose source is in
// here is the exit's own and never a new flow. Event-loop thread only.
class CExitSocketIndex {
    struct Name {
        uint8_t protocol = 0;
        uint8_t family = 0;
        uint16_t port = 0;  // network order
        std::array<unsigned char, 16> address{};
        bool operator==(const Name&) const = default;
    };
    struct NameHash {
        size_t operator()(const Name& name) const;
    };
    struct Socket {
        Name remote;
        uint64_t flow = 0;
    };
    using Table = std::unordered_multimap<Name, Socket, NameHash>;

public:
    // One socket's place in the index, held by its flow: released (or destroyed) it takes the
    // socket out, so that a closed flow's name never stays for a later socket of the host to meet.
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
        Name mName;
        uint64_t mFlow = 0;
    };

    CExitSocketIndex() : mTable(std::make_shared<Table>()) {}

    // Enters the socket of `flow` (not 0) whose local name the kernel gave it (`local`, from
    // getsockname after its connect), connected to `remote`; `entry` holds its place (one held
    // before is given up first). False, and nothing entered, for a name that is not IPv4 or IPv6.
    bool Add(uint8_t protocol, const sockaddr_storage& local, const sockaddr_storage& remote,
             uint64_t flow, Entry& entry);
    // The flow whose socket has `source` as its local name, 0 when none has. The kernel lets TCP
    // sockets that connect to different remotes share a local port: of several, the one connected
    // to `destination`, else the first.
    uint64_t Find(uint8_t protocol, const sockaddr_storage& source,
                  const sockaddr_storage& destination) const;
    bool Empty() const { return mTable->empty(); }
    size_t Size() const { return mTable->size(); }

private:
    static bool NameOf(uint8_t protocol, const sockaddr_storage& address, Name& name);

    // Shared with the entries' weak references: an entry that outlives the index lets go of
    // nothing.
    std::shared_ptr<Table> mTable;
};
