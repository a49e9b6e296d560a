#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace TaskProcessor {

// The completion record handed to a socket request's callback. Zero-filled for every event;
// a step sets only the fields its request produces.
struct CSocketEvent {
    enum : uint32_t { kReceive = 0, kSend = 1, kAccept = 2, kConnect = 3 };

    bool isError;
    // errno of the failed call, the socket's pending error (connect) or the registration's
    // systemError; 0 on success.
    int error;
    // Receive: the bytes, valid during the callback only. Accept: the address of a
    // SharedPtr::CSharedPtr<CSocket> holding the new socket; copy it to keep the connection.
    void* data;
    // Bytes received or sent; the new descriptor for an accept; 0 for a completed connect and
    // when the peer closed; -1 on error.
    int64_t size;
    uint32_t kind;
    // ReceiveFrom: the sender; Accept: the peer; SendTo: the destination.
    sockaddr_storage address;
};

}  // namespace TaskProcessor
