#pragma once

// Set-up shared by the tests that ask a namespace of their own about its routes: the commands
// that shape its interfaces, routes and rules, run inside it, and the uplink such a host has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/netns/NetNs.h"

namespace route_test {

// Runs each command inside ns; the first that fails is a fatal failure of the test, and the
// rest do not run.
inline void RunAll(const brenx_test::NetNs& ns,
                   const std::vector<std::vector<std::string>>& commands) {
    for (const auto& command : commands) {
        auto done = ns.Run(command);
        ASSERT_TRUE(done.Succeeded()) << done.Describe();
    }
}

// An uplink of the namespace's own, wan0, whose default route leads to 10.97.0.2. Nothing is
// behind its far end (wan1): neighbours there never answer.
inline void AddUplink(const brenx_test::NetNs& ns) {
    RunAll(ns, {{"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
                {"ip", "addr", "add", "10.97.0.1/24", "dev", "wan0"},
                {"ip", "link", "set", "wan0", "up"},
                {"ip", "link", "set", "wan1", "up"},
                {"ip", "route", "add", "default", "via", "10.97.0.2"}});
}

}  // namespace route_test
