// Transport messages that must be refused (replayed, reordered, tampered, malformed, damaged)
// and the errors of buffers and packets; refusals leave nothing behind, log lines no secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Tunnel.h"
#include "wireguard-engine/TunnelTestSupport.h"

namespace brenx::wg {
namespace {

using namespace tunneltest;

// Handshake ends with the initiator's first transport message, and b decrypting it means b's
// receive state already holds one counter before the 9000 below.
TEST_F(TwoEngines, ReplayedAndReorderedTransportMessages) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    std::vector<Message> sent;
    // The 9000 packets are encrypted in order, so a higher index always carries a higher counter;
    // the steps below replay them to b out of order.
    for (int i = 0; i < 9000; ++i) sent.push_back(Encrypt(a.get(), Ipv4Packet(40)).data);
    // Each step decrypts sent[index] at b and expects that kind; a nonzero error is checked
    // through IsError, which compares it with r.size.
    const struct {
        int index;
        int32_t kind;
        int error;
    } steps[] = {
        {2, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {0, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},  // reordered, inside the window
        {1, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {1, BRENX_WG_ERROR, BRENX_WG_ERR_DUPLICATE_COUNTER},
        {8999, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
        {10, BRENX_WG_ERROR, BRENX_WG_ERR_INVALID_COUNTER},  // fell behind the window
        {2, BRENX_WG_ERROR, BRENX_WG_ERR_INVALID_COUNTER},
        {8999 - 2048, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},  // late, still inside
        {8999 - 2048, BRENX_WG_ERROR, BRENX_WG_ERR_DUPLICATE_COUNTER},
        {8998, BRENX_WG_WRITE_TO_TUNNEL_IPV4, 0},
    };
    // The steps must run in this order: each acceptance moves b's highest counter seen, and that
    // decides the later steps. After 8999 arrives, index 8999 - 2048 = 6951 is still accepted
    // once, while 10 and 2 now lie too far behind.
    for (const auto& step : steps) {
        Result r = Decrypt(b.get(), sent[step.index]);
        EXPECT_EQ(r.kind, step.kind) << "message " << step.index;
        if (step.error != 0) {
            EXPECT_TRUE(IsError(r, step.error)) << "message " << step.index;
        }
    }
}

// One bit is flipped per case at each offset. For an initiation or response, every offset tried
// fails on the MAC, including bytes past the header fields.
TEST_F(TwoEngines, TamperedMessagesAreRefused) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    const struct {
        size_t at;
        int error;
    } initiation_cases[] = {{4, BRENX_WG_ERR_INVALID_MAC},   {8, BRENX_WG_ERR_INVALID_MAC},
                            {50, BRENX_WG_ERR_INVALID_MAC},  {100, BRENX_WG_ERR_INVALID_MAC},
                            {116, BRENX_WG_ERR_INVALID_MAC}, {131, BRENX_WG_ERR_INVALID_MAC}};
    for (const auto& c : initiation_cases) {
        Message bad = init.data;
        bad[c.at] ^= 0x04;
        EXPECT_TRUE(IsError(Decrypt(b.get(), bad), c.error)) << "initiation byte " << c.at;
    }
    // The untouched initiation still gets a response after six refused copies, so those refusals
    // left b able to answer.
    Result response = Decrypt(b.get(), init.data);
    for (size_t at : {4, 12, 44, 60, 75}) {
        Message bad = response.data;
        bad[at] ^= 0x10;
        EXPECT_TRUE(IsError(Decrypt(a.get(), bad), BRENX_WG_ERR_INVALID_MAC)) << at;
    }
    Result confirm = Decrypt(a.get(), response.data);
    const struct {
        size_t at;
        int error;
    } transport_cases[] = {{4, BRENX_WG_ERR_WRONG_INDEX},
                           {8, BRENX_WG_ERR_INVALID_AEAD_TAG},   // counter, part of the nonce
                           {16, BRENX_WG_ERR_INVALID_AEAD_TAG},  // payload
                           {confirm.size - 1, BRENX_WG_ERR_INVALID_AEAD_TAG}};
    for (const auto& c : transport_cases) {
        Message bad = confirm.data;
        bad[c.at] ^= 0x01;
        EXPECT_TRUE(IsError(Decrypt(b.get(), bad), c.error)) << "transport byte " << c.at;
    }
    // A forged message must not have used up the counter of the real one.
    EXPECT_EQ(Decrypt(b.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
}

TEST_F(TwoEngines, MalformedHeadersAreRefused) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    Result response = Decrypt(b.get(), init.data);
    Result confirm = Decrypt(a.get(), response.data);
    // A zero cookie reply of 64 bytes is used only for its length; the 63-byte copy below must
    // fail on length before anything else.
    Message cookie(64, 0);
    cookie[0] = kCookie;
    const struct {
        const char* name;
        Message message;
        int error;
    } cases[] = {
        {"too short for a header", {4, 0, 0}, BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"initiation one byte short", Message(init.data.begin(), init.data.end() - 1),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"response one byte long",
         [&] {
             auto m = response.data;
             m.push_back(0);
             return m;
         }(),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"cookie reply short", Message(cookie.begin(), cookie.end() - 1),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"transport shorter than a keepalive",
         Message(confirm.data.begin(), confirm.data.begin() + 31),
         BRENX_WG_ERR_INCORRECT_PACKET_LENGTH},
        {"unknown type",
         [&] {
             auto m = confirm.data;
             m[0] = 5;
             return m;
         }(),
         BRENX_WG_ERR_WRONG_PACKET_TYPE},
        {"type zero", Message(148, 0), BRENX_WG_ERR_WRONG_PACKET_TYPE},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(IsError(Decrypt(b.get(), c.message), c.error)) << c.name;
}

TEST_F(TwoEngines, ReservedBytesMustBeZero) {
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    Result response = Decrypt(b.get(), init.data);
    Message cookie(64, 0);
    cookie[0] = kCookie;
    Result confirm = Decrypt(a.get(), response.data);
    const struct {
        const char* name;
        Message message;
        brenx_wg_tunnel* to;
    } cases[] = {{"initiation", init.data, b.get()},
                 {"response", response.data, a.get()},
                 {"cookie reply", cookie, a.get()},
                 {"transport", confirm.data, b.get()}};
    for (const auto& c : cases)
        for (size_t at : {1, 2, 3}) {
            Message bad = c.message;
            // Every byte from 1 to 3 is tried for each of the four message types, one byte at a
            // time on a fresh copy.
            bad[at] = 0x07;  // a tunnel id the relay forgot to clear
            EXPECT_TRUE(IsError(Decrypt(c.to, bad), BRENX_WG_ERR_RESERVED_BYTES_NOT_ZERO))
                << c.name << " byte " << at;
        }
    // The real transport message still decrypts, so none of the reserved-byte refusals used up its
    // counter.
    EXPECT_EQ(Decrypt(b.get(), confirm.data).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
}

TEST_F(TwoEngines, BufferAndPacketErrors) {
    uint8_t small[100];
    Message big = Ipv4Packet(200);
    // A 200-byte packet cannot fit in 100 bytes of output, so encrypt fails before starting any
    // handshake output.
    brenx_wg_result r = brenx_wg_encrypt(a.get(), big.data(), 200, small, sizeof small);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Result init = Encrypt(a.get(), Ipv4Packet(60));
    // 91 is one byte short of the 92-byte response that b would write.
    r = brenx_wg_decrypt(b.get(), init.data.data(), 148, small, 91);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    // A null destination is refused even with a large capacity.
    r = brenx_wg_decrypt(b.get(), init.data.data(), 148, nullptr, kCapacity);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Result response = Decrypt(b.get(), init.data);
    Message keepalive = Decrypt(a.get(), response.data).data;
    // Even a 32-byte keepalive, which carries no payload, is refused with a null, zero-length
    // destination.
    r = brenx_wg_decrypt(b.get(), keepalive.data(), 32, nullptr, 0);
    EXPECT_TRUE(IsError({r.kind, r.size, {}}, BRENX_WG_ERR_DESTINATION_BUFFER_TOO_SMALL));
    Decrypt(b.get(), keepalive);
    // Decrypted payloads that are not IP packets of a length that fits are refused.
    Message not_ip = Ipv4Packet(60);
    // The IP version nibble becomes 5, which is neither 4 nor 6.
    not_ip[0] = 0x55;
    Message too_long = Ipv4Packet(60);
    // This is the low byte of the IPv4 total-length field; whatever byte 2 holds, the header now
    // claims more than the 60 bytes sent.
    too_long[3] = 65;  // beyond the padding too
    Message short_v6 = Ipv6Packet(8);
    // This raises the low byte of the IPv6 payload-length field so it disagrees with what was
    // carried.
    short_v6[5] = 9;
    for (const Message& m : {not_ip, too_long, short_v6})
        EXPECT_TRUE(
            IsError(Decrypt(b.get(), Encrypt(a.get(), m).data), BRENX_WG_ERR_INVALID_PACKET));
    // A packet shorter than its padding comes out at its own length.
    Message tiny = Ipv4Packet(21);
    // The 21-byte packet travels padded, and the length from its own header trims it back to 21.
    Result got = Decrypt(b.get(), Encrypt(a.get(), tiny).data);
    EXPECT_EQ(got.size, 21u);
    // An empty packet is refused at encrypt, before anything reaches the network.
    EXPECT_TRUE(IsError(Encrypt(a.get(), Message{}), BRENX_WG_ERR_INVALID_PACKET));
}

// A refused transport message leaves nothing of its plaintext in the caller's buffer.
TEST_F(TwoEngines, RefusedTransportMessagesLeaveNoPlaintextBehind) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    Message packet = Ipv4Packet(200, 0x5A);
    Message sent = Encrypt(a.get(), packet).data;
    Message bad_tag = sent;
    bad_tag.back() ^= 0x01;
    EXPECT_EQ(Decrypt(b.get(), sent).kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4);
    const struct {
        const char* name;
        const Message& message;
        int error;
    } cases[] = {{"bad tag", bad_tag, BRENX_WG_ERR_INVALID_AEAD_TAG},
                 {"replayed", sent, BRENX_WG_ERR_DUPLICATE_COUNTER}};
    for (const auto& c : cases) {
        // The 0xEE fill makes any decrypted bytes left behind stand out from untouched memory.
        std::vector<uint8_t> buffer(kCapacity, 0xEE);
        brenx_wg_result r =
            brenx_wg_decrypt(b.get(), c.message.data(), static_cast<uint32_t>(c.message.size()),
                             buffer.data(), kCapacity);
        EXPECT_TRUE(IsError({r.kind, r.size, {}}, c.error)) << c.name;
        // A 40-byte run of the packet starting at offset 20 is searched across the whole buffer; a
        // match means plaintext survived the refusal.
        auto payload =
            std::search(buffer.begin(), buffer.end(), packet.begin() + 20, packet.begin() + 60);
        EXPECT_TRUE(payload == buffer.end()) << c.name << ": plaintext left in the buffer";
    }
}

TEST_F(TwoEngines, DamagedMessagesNeverDeliverAndNeverHurt) {
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    // The fixed seed makes every damaged message repeatable when an iteration fails.
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<uint8_t>(random()); };
    for (int i = 0; i < 3000; ++i) {
        Message message = Encrypt(a.get(), Ipv4Packet(20 + random() % 200)).data;
        Message damaged = message;
        switch (i % 3) {
            case 0:  // flipped bits past the header
                for (int n = 1 + random() % 3; n > 0; --n)
                    damaged[4 + random() % (damaged.size() - 4)] ^= 1 << (random() % 8);
                break;
            case 1:  // cut short or lengthened
                // Half the time the message is truncated, possibly to zero bytes; otherwise it
                // grows by 1 to 40 bytes.
                damaged.resize(random() % 2 ? random() % damaged.size()
                                            : damaged.size() + 1 + random() % 40);
                break;
            default:  // noise of every type and length behind a clean header
                damaged.resize(random() % 200);
                for (auto& b : damaged) b = byte();
                if (damaged.size() >= 4)
                    damaged[0] = 1 + random() % 4, damaged[1] = damaged[2] = damaged[3] = 0;
        }
        // Two flips of the same bit cancel out, and such an unchanged message would rightly
        // deliver, so it is skipped.
        if (damaged == message) continue;
        Result r = Decrypt(b.get(), damaged);
        ASSERT_NE(r.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV4) << "iteration " << i;
        ASSERT_NE(r.kind, BRENX_WG_WRITE_TO_TUNNEL_IPV6) << "iteration " << i;
    }
    // The tunnel still works afterwards.
    ExpectDelivered(a.get(), b.get(), Ipv4Packet(90));
    ExpectDelivered(b.get(), a.get(), Ipv4Packet(91));
}

// The lambda below captures nothing, so it can become the plain function pointer the hook takes;
// the collected lines therefore live in a global.
std::vector<std::string> log_lines;

TEST_F(TwoEngines, LogLinesHaveTheFixedPrefixAndNoSecrets) {
    brenx_wg_set_log_hook([](const char* line) { log_lines.emplace_back(line); });
    Decrypt(b.get(), Handshake(a.get(), b.get(), Ipv4Packet(50)));
    // The hook is removed before the encrypt below; that encrypt and tunnel c must add no lines.
    brenx_wg_set_log_hook(nullptr);
    Encrypt(a.get(), Ipv4Packet(50));
    ASSERT_GE(log_lines.size(), 3u);
    for (const std::string& line : log_lines) {
        // Each line has a fixed 27-character prefix, then a space, then text, and ends with
        // exactly one newline.
        ASSERT_GT(line.size(), 29u) << line;
        EXPECT_EQ(line[27], ' ') << line;
        EXPECT_EQ(line.back(), '\n') << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        for (const std::string& secret : {a_keys.private_text, b_keys.private_text})
            EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
    }
    size_t count = log_lines.size();
    TunnelPtr c = MakeTunnel(a_keys, b_keys);
    Encrypt(c.get(), Ipv4Packet(50));
    // The log count is unchanged after tunnel c is created and encrypts, which shows the nullptr
    // hook stopped delivery.
    EXPECT_EQ(log_lines.size(), count) << "hook removed";
}

}  // namespace
}  // namespace brenx::wg
