// The fixture of the device's tests: a namespace of the test's own, and the device started on a
// thread inside it, so that no interface, address or route ever reaches the test process's own
// namespace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CLogTransfer.h"
#include "KernelView.h"
#include "LinuxVpn.h"
#include "fixtures/netns/InNamespace.h"
#include "fixtures/netns/NetNs.h"

namespace tun_test {

constexpr const char* kOwnAddress = "172.30.0.7";
constexpr unsigned char kPrefixLength = 16;
// The prefix route the kernel adds for the own address.
constexpr const char* kOwnPrefix = "172.30.0.0/16";

class TunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ns_ = brenx_test::NetNs::Create("tun", &error);
        ASSERT_TRUE(ns_) << error;
    }

    // Runs body on a thread inside the namespace; threads it starts are inside too.
    void InNamespace(const std::function<void()>& body) {
        std::string error;
        ASSERT_TRUE(brenx_test::RunInNamespace(*ns_, body, &error)) << error;
    }

    CVpnWrapper::SResult StartDevice(CLinuxVpn& vpn, bool noRoutes, const Routes& routes,
                                     unsigned char prefixLength = kPrefixLength) {
        return vpn.Start(noRoutes, Ipv4("172.30.0.0"), Ipv4("255.255.0.0"), prefixLength,
                         Ipv4(kOwnAddress), TaskProcessor::sockaddr_union{}, routes, {}, log_);
    }

    // The device's routes as MainTable shows them, with the kernel's prefix route.
    static std::multiset<std::string> ExpectedTable(const std::string& device,
                                                    const std::vector<std::string>& routes) {
        std::multiset<std::string> table{RouteLine(kOwnPrefix, device, "kernel")};
        for (const std::string& route : routes) table.insert(RouteLine(route, device, "boot"));
        return table;
    }

    std::unique_ptr<brenx_test::NetNs> ns_;
    std::shared_ptr<CLogTransfer> log_ = std::make_shared<CLogTransfer>();
};

}  // namespace tun_test
