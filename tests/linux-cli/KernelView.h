// What the kernel of a test's namespace reports about interfaces and routes, read with ip, so the
// device's tests compare against the kernel's own view rather than against what was sent.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VpnWrapper.h"
#include "fixtures/netns/NetNs.h"

namespace tun_test {

using Routes = std::list<CSubnetTools::SSubnet<in_addr>>;

inline in_addr Ipv4(const std::string& text) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address), 1) << text;
    return address;
}

// "a.b.c.d/n" as a subnet; the prefix is taken as written, even when the kernel would refuse it.
inline CSubnetTools::SSubnet<in_addr> Subnet(const std::string& cidr) {
    const size_t slash = cidr.find('/');
    return {Ipv4(cidr.substr(0, slash)), static_cast<uint8_t>(std::stoi(cidr.substr(slash + 1)))};
}

inline Routes RoutesOf(const std::vector<std::string>& cidrs) {
    Routes routes;
    for (const std::string& cidr : cidrs) routes.push_back(Subnet(cidr));
    return routes;
}

// One route as "destination dev proto", the destination always with its prefix length.
inline std::string RouteLine(std::string destination, const std::string& device,
                             const std::string& proto) {
    if (destination == "default") destination = "0.0.0.0/0";
    if (destination.find('/') == std::string::npos) destination += "/32";
    return destination + " " + device + " " + proto;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The word after key in line, or empty.
inline std::string WordAfter(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        if (word == key) return (in >> word) ? word : "";
    }
    return "";
}

// Every IPv4 route of the namespace's main table.
inline std::multiset<std::string> MainTable(const brenx_test::NetNs& ns) {
    brenx_test::CommandResult shown = ns.Run({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_TRUE(shown.Succeeded()) << shown.Describe();
    std::multiset<std::string> routes;
    for (const std::string& line : Lines(shown.output)) {
        // ip leaves out the protocol "boot", the default of a route added without one.
        std::string proto = WordAfter(line, "proto");
        if (proto.empty()) proto = "boot";
        routes.insert(RouteLine(line.substr(0, line.find(' ')), WordAfter(line, "dev"), proto));
    }
    return routes;
}

struct DeviceView {
    bool exists = false;
    bool up = false;
    std::vector<std::string> addresses;  // IPv4, "a.b.c.d/n"
};

inline DeviceView ViewDevice(const brenx_test::NetNs& ns, const std::string& name) {
    DeviceView view;
    brenx_test::CommandResult link = ns.Run({"ip", "-o", "link", "show", "dev", name});
    if (!link.Succeeded()) return view;
    view.exists = true;
    const size_t open = link.output.find('<');
    const std::string flags =
        "," + link.output.substr(open + 1, link.output.find('>') - open - 1) + ",";
    view.up = flags.find(",UP,") != std::string::npos;
    brenx_test::CommandResult addresses = ns.Run({"ip", "-o", "-4", "addr", "show", "dev", name});
    EXPECT_TRUE(addresses.Succeeded()) << addresses.Describe();
    for (const std::string& line : Lines(addresses.output)) {
        view.addresses.push_back(WordAfter(line, "inet"));
    }
    return view;
}

// Interface names of the namespace, loopback included.
inline std::vector<std::string> Interfaces(const brenx_test::NetNs& ns) {
    brenx_test::CommandResult shown = ns.Run({"ip", "-o", "link", "show"});
    EXPECT_TRUE(shown.Succeeded()) << shown.Describe();
    std::vector<std::string> names;
    for (const std::string& line : Lines(shown.output)) {
        std::istringstream in(line);
        std::string index, name;
        if (in >> index >> name) names.push_back(name.substr(0, name.find_first_of(":@")));
    }
    return names;
}

// Whether the test process's own namespace (that of its main thread, which never moves) has an
// interface of this name; readable from any thread.
inline bool OwnNamespaceHasInterface(const std::string& name) {
    std::ifstream devices("/proc/" + std::to_string(getpid()) + "/net/dev");
    for (std::string line; std::getline(devices, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string device = line.substr(0, colon);
        device.erase(0, device.find_first_not_of(' '));
        if (device == name) return true;
    }
    return false;
}

}  // namespace tun_test
