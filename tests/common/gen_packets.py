#!/usr/bin/python3
"""Writes the known-answer packets of the wire-format tests and the fuzz seed corpus.

Everything here is built with Python's standard library alone (struct, socket, ipaddress), with
its own RFC 1071 checksum, so that the C++ parsers are checked against an independent
implementation. Run from anywhere:

    /usr/bin/python3 tests/common/gen_packets.py

It rewrites tests/fixtures/wire_packets.txt ("name value" lines: hex bytes or decimal numbers)
and tests/fuzz/corpus/{relay,ip,dns}/.
"""
import ipaddress
import os
import socket
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "wire_packets.txt")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

entries = []


def put(name, value):
    entries.append((name, value.hex() if isinstance(value, (bytes, bytearray)) else str(value)))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def a4(text):
    return socket.inet_pton(socket.AF_INET, text)


def a6(text):
    return ipaddress.IPv6Address(text).packed


def tcp(sport, dport, options=b"", data=b"", flags=0x02):
    # The parser always takes 20 bytes as the header; the data offset still tells the truth.
    offset = (20 + len(options)) // 4
    head = struct.pack("!HHIIBBHHH", sport, dport, 0x01020304, 0, offset << 4, flags, 64240, 0, 0)
    return head + options + data


def udp(sport, dport, data):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def with_transport_checksum(proto, segment, pseudo):
    where = 16 if proto == 6 else 6
    value = checksum(pseudo + segment)
    if proto == 17 and value == 0:
        value = 0xFFFF
    return segment[:where] + struct.pack("!H", value) + segment[where + 2:]


def ip4(src, dst, proto, segment, options=b"", ident=0x1c46, flags=0x4000, ttl=64):
    ihl = 5 + len(options) // 4
    total = ihl * 4 + len(segment)
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, ident, flags, ttl, proto, 0,
                       a4(src), a4(dst)) + options
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    if proto in (6, 17):
        pseudo = a4(src) + a4(dst) + struct.pack("!BBH", 0, proto, len(segment))
        segment = with_transport_checksum(proto, segment, pseudo)
    return head + segment


def ip6(src, dst, proto, segment, extensions=b"", first_next=None):
    nxt = proto if first_next is None else first_next
    head = struct.pack("!IHBB16s16s", 0x60000000, len(extensions) + len(segment), nxt, 64,
                       a6(src), a6(dst))
    if proto in (6, 17):
        pseudo = a6(src) + a6(dst) + struct.pack("!IxxxB", len(segment), proto)
        segment = with_transport_checksum(proto, segment, pseudo)
    return head + extensions + segment


def ip_cases():
    mss_ws_sack = bytes.fromhex("020405b4") + bytes.fromhex("01030307") + bytes.fromhex("01010402")
    syn = tcp(40000, 443, mss_ws_sack, b"hello")
    put("ip4_tcp", ip4("172.30.0.2", "93.184.216.34", 6, syn))
    put("ip4_tcp_rewritten", ip4("192.0.2.7", "172.30.0.9", 6,
                                 tcp(5555, 40001, mss_ws_sack, b"hello"), ident=0x1c46))

    router_alert = bytes.fromhex("94040000")
    put("ip4_udp_options", ip4("172.30.0.2", "198.51.100.53", 17, udp(5353, 53, b"query bytes"),
                               options=router_alert))
    put("ip4_udp_options_rewritten", ip4("10.0.0.1", "172.30.0.2", 17,
                                         udp(53, 5353, b"query bytes"), options=router_alert))

    put("ip4_udp_compose", ip4("172.30.0.1", "172.30.0.2", 17, udp(53, 40000, b"composed payload"),
                               ident=0, flags=0x4000))
    put("ip4_udp_compose_payload", b"composed payload")

    # Choose the last payload word so that the UDP checksum computes to zero (sent as 0xFFFF).
    src, dst, sport, dport = "172.30.0.1", "172.30.0.2", 53, 40000
    prefix = b"zero"
    for word in range(0x10000):
        payload = prefix + struct.pack("!H", word)
        pseudo = a4(src) + a4(dst) + struct.pack("!BBH", 0, 17, 8 + len(payload))
        if checksum(pseudo + udp(sport, dport, payload)) == 0:
            break
    put("ip4_udp_zero_sum_payload", payload)
    put("ip4_udp_zero_sum", ip4(src, dst, 17, udp(sport, dport, payload), ident=0))

    put("ip4_udp_empty", ip4("172.30.0.1", "172.30.0.2", 17, udp(53, 40000, b""), ident=0))
    put("empty_payload", b"")

    put("ip6_udp_compose", ip6("fd0d:86fa:c3bc::1", "fd0d:86fa:c3bc::2", 17,
                               udp(53, 40000, b"composed payload")))

    put("ip6_tcp", ip6("fd0d:86fa:c3bc::2", "2001:db8::80", 6, tcp(40000, 80, data=b"GET /")))
    put("ip6_tcp_rewritten", ip6("2001:db8::1", "fd0d:86fa:c3bc::7", 6,
                                 tcp(8080, 40002, data=b"GET /")))

    # Hop-by-hop options (8 bytes: next header UDP, length 0, PadN) in front of UDP.
    hbh = bytes([17, 0, 1, 4, 0, 0, 0, 0])
    put("ip6_hbh_udp", ip6("fd0d:86fa:c3bc::2", "2001:db8::53", 17, udp(40000, 53, b"abc"),
                           extensions=hbh, first_next=0))
    put("ip6_hbh_udp_rewritten", ip6("2001:db8::99", "fd0d:86fa:c3bc::3", 17,
                                     udp(53, 40003, b"abc"), extensions=hbh, first_next=0))
    # Fragment header (44): the walk stops there.
    frag = bytes([17, 0, 0, 0, 0, 0, 0, 1])
    put("ip6_fragment", ip6("fd0d:86fa:c3bc::2", "2001:db8::53", 17, udp(40000, 53, b"abc"),
                            extensions=frag, first_next=44))

    echo = struct.pack("!BBHHH", 8, 0, 0, 0x1234, 1) + b"ping"
    echo = echo[:2] + struct.pack("!H", checksum(echo)) + echo[4:]
    put("ip4_icmp_echo", ip4("172.30.0.2", "192.0.2.1", 1, echo))
    put("ip4_proto255", ip4("172.30.0.2", "172.30.0.1", 255, b"brenx stop\0"))


def name(text, pointer=None):
    out = b""
    for label in text.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + (struct.pack("!H", 0xC000 | pointer) if pointer is not None else b"\0")


def header(ident, flags, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


def question(qname, qtype, qclass=1):
    return name(qname) + struct.pack("!HH", qtype, qclass)


def rr(owner, rtype, ttl, rdata, rclass=1):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def dns_cases():
    put("dns_query_a", header(0xABCD, 0x0100) + question("Host.Example.ORG", 1))
    put("dns_query_ptr", header(0x0001, 0x0100) + question("4.3.2.1.in-addr.arpa", 12))
    put("dns_query_mx", header(0x0002, 0x0100) + question("example.org", 15))
    opt = b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)
    put("dns_query_edns", header(0x0003, 0x0120, ar=1) + question("example.org", 1) + opt)
    # The same query answered in place: the answer sits in front of the option record.
    put("dns_query_edns_answered", header(0x0003, 0x8120, an=1, ar=1) + question("example.org", 1)
        + rr(name("", pointer=12), 1, 600, a4("172.30.0.9")) + opt)
    put("dns_query_aaaa_example", header(0x1234, 0x0100) + question("example.org", 28))

    # www.example.org A: CNAME to example.org (compressed into the question), then the A record.
    msg = header(0x4242, 0x8180, an=2) + question("www.example.org", 1)
    target_offset = 12 + 4  # "example.org" inside the question name
    msg += rr(name("", pointer=12), 5, 300, name("", pointer=target_offset))
    a_name_offset = len(msg)
    msg += rr(name("", pointer=target_offset), 1, 60, a4("93.184.216.34"))
    put("dns_response_cname_a", msg)
    put("dns_response_cname_a.name_offset", a_name_offset)
    put("dns_response_cname_a.data_offset", a_name_offset + 2)

    msg = header(0x5151, 0x8180, an=1) + question("example.org", 28)
    offset = len(msg)
    msg += rr(name("", pointer=12), 28, 3600, a6("2606:2800:220:1:248:1893:25c8:1946"))
    put("dns_response_aaaa", msg)
    put("dns_response_aaaa.name_offset", offset)

    # MX answer (stepped over) followed by an A answer with an uncompressed owner name.
    msg = header(0x6161, 0x8180, an=2) + question("example.org", 15)
    msg += rr(name("", pointer=12), 15, 120, struct.pack("!H", 10) + name("mail", pointer=12))
    msg += rr(name("mail.example.org"), 1, 30, a4("192.0.2.25"))
    put("dns_response_mx", msg)

    # PTR response.
    msg = header(0x7171, 0x8180, an=1) + question("4.3.2.1.in-addr.arpa", 12)
    msg += rr(name("", pointer=12), 12, 86400, name("host.example.org"))
    put("dns_response_ptr", msg)


def relay_cases():
    token = 0x0102030405060708
    beat = bytes.fromhex("4115699f") + bytes([3]) + struct.pack("!QIQ", token, 7, 1)
    put("relay_beat", beat + bytes(100 - len(beat)))
    stop = bytes.fromhex("4115699f") + bytes([2]) + struct.pack("!QI", token, 7)
    put("relay_stop", stop + bytes(100 - len(stop)))
    answer = bytes.fromhex("9f691541") + bytes([1]) + struct.pack("!QQQ", 5, 41, 0xDEADBEEF)
    put("relay_answer", answer)
    put("relay_initiation", bytes([1, 0, 0, 42]) + bytes(144))


def write_corpus():
    seeds = {"relay": ["relay_beat", "relay_answer", "relay_initiation"],
             "ip": ["ip4_tcp", "ip4_udp_options", "ip6_hbh_udp", "ip6_tcp", "ip4_icmp_echo"],
             "dns": ["dns_query_a", "dns_query_edns", "dns_response_cname_a", "dns_response_aaaa",
                     "dns_response_mx"]}
    values = dict(entries)
    for target, names in seeds.items():
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for seed in names:
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(bytes.fromhex(values[seed]))


def main():
    relay_cases()
    ip_cases()
    dns_cases()
    with open(OUT, "w") as f:
        f.write("# Made by tests/common/gen_packets.py (Python standard library only); do not edit.\n")
        for key, value in entries:
            f.write("%s %s\n" % (key, value))
    write_corpus()


main()
