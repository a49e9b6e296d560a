/*
 * The tests check how SNodeEnvironment::Read turns a name lookup and a resolv.conf path into node
 * settings, or into a single error line. The lookup is usually a map wrapped by From, so each case
 * controls exactly which variables exist. The cases fix the order of the checks: the host, then
 * the credential's presence and form, the host's syntax, the DNS server, and finally the capture
 * folder. Only the first failure is reported. The capture folder must be a real folder, writable
 * by no one else, owned by the running user, and reached through no other user's link or folder.
 * The two-argument Read uses the process environment instead.
 */
#include "NodeEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "CliTestSupport.h"

namespace {

using Variables = std::map<std::string, std::string>;

// The lambda holds the map by reference, so the map must outlive every call to the lookup. Here
// each lookup is used within the same statement or loop pass as its map. An absent name yields
// nullptr, and a present but empty value yields "", which the "empty host" case shows is treated
// as unset.
SNodeEnvironment::Lookup From(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

// The credential used by most cases. Its password part is searched for in every error, to prove
// the credential is never echoed.
const std::string kSecretAuth = "node:s3cr3t-Pa55";

struct EnvCase {
    const char* name;
    Variables variables;
    bool accepted;
    std::string error;
};

// In "nothing set" only the host is named, so Read stops at the first missing variable. A
// credential with a line break is refused as malformed, like one with no colon.
TEST(NodeEnvironment, RequiredVariablesAreNamedWhenMissingOrMalformed) {
    const EnvCase cases[] = {
        {"nothing set",
         {},
         false,
         "BRENX_BACKEND_HOST is not set: the backend API host (host[:port]) is required.\n"},
        {"empty host",
         {{"BRENX_BACKEND_HOST", ""}, {"BRENX_BACKEND_AUTH", kSecretAuth}},
         false,
         "BRENX_BACKEND_HOST is not set: the backend API host (host[:port]) is required.\n"},
        {"no credential",
         {{"BRENX_BACKEND_HOST", "api.example.net"}},
         false,
         "BRENX_BACKEND_AUTH is not set: the backend credential (user:password) is required.\n"},
        {"credential without colon",
         {{"BRENX_BACKEND_HOST", "api.example.net"}, {"BRENX_BACKEND_AUTH", "s3cr3t"}},
         false,
         "BRENX_BACKEND_AUTH must have the form user:password.\n"},
        {"credential with a line break",
         {{"BRENX_BACKEND_HOST", "api.example.net"}, {"BRENX_BACKEND_AUTH", "u:p\r\nX: y"}},
         false,
         "BRENX_BACKEND_AUTH must have the form user:password.\n"},
        {"host with a path",
         {{"BRENX_BACKEND_HOST", "api.example.net/evil"}, {"BRENX_BACKEND_AUTH", kSecretAuth}},
         false,
         "BRENX_BACKEND_HOST is not a valid host[:port]: api.example.net/evil\n"},
        {"bad DNS server",
         {{"BRENX_BACKEND_HOST", "api.example.net"},
          {"BRENX_BACKEND_AUTH", kSecretAuth},
          {"BRENX_DNS_SERVER", "dns.example"}},
         false,
         "BRENX_DNS_SERVER is not an IPv4 or IPv6 address: dns.example\n"},
        {"capture folder missing",
         {{"BRENX_BACKEND_HOST", "api.example.net"},
          {"BRENX_BACKEND_AUTH", kSecretAuth},
          {"BRENX_CAPTURE_DIR", "/nonexistent/brenx-capture"}},
         false,
         "BRENX_CAPTURE_DIR is not a folder for capture files: /nonexistent/brenx-capture (No "
         "such file or directory)\n"},
        {"capture folder is a file",
         {{"BRENX_BACKEND_HOST", "api.example.net"},
          {"BRENX_BACKEND_AUTH", kSecretAuth},
          {"BRENX_CAPTURE_DIR", "/dev/null"}},
         false,
         "BRENX_CAPTURE_DIR is not a folder for capture files: /dev/null (Not a directory)\n"},
        {"complete",
         {{"BRENX_BACKEND_HOST", "api.example.net:8443"},
          {"BRENX_BACKEND_AUTH", kSecretAuth},
          {"BRENX_DNS_SERVER", "9.9.9.9"}},
         true,
         ""},
    };
    // Passing "/nonexistent" as resolv.conf leaves no file to read. The accepted cases of the
    // capture-folder tests show that Read still succeeds with neither a DNS variable nor a
    // resolv.conf.
    for (const EnvCase& c : cases) {
        SNodeEnvironment settings;
        std::string error;
        EXPECT_EQ(SNodeEnvironment::Read(settings, error, From(c.variables), "/nonexistent"),
                  c.accepted)
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // This holds even for the malformed-credential cases, whose errors describe the value
        // without quoting it.
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << c.name;
    }
}

// A bracketed IPv6 host with a port is taken as given. From resolv.conf, the comment, the search
// line and the nameserver that is not an address are skipped. The first valid nameserver, .53,
// wins over .54.
TEST(NodeEnvironment, CompleteSettingsAreTaken) {
    clitest::ScratchDir dir;
    const Variables variables = {{"BRENX_BACKEND_HOST", "[2001:db8::1]:443"},
                                 {"BRENX_BACKEND_AUTH", kSecretAuth},
                                 {"BRENX_CAPTURE_DIR", dir.Path()}};
    const std::string resolvConf = dir.Path("resolv.conf");
    clitest::WriteFile(resolvConf,
                       "# local\nsearch lan\nnameserver not-an-address\nnameserver 10.0.0.53\n"
                       "nameserver 10.0.0.54\n");
    SNodeEnvironment settings;
    std::string error;
    ASSERT_TRUE(SNodeEnvironment::Read(settings, error, From(variables), resolvConf)) << error;
    EXPECT_EQ(settings.host, "[2001:db8::1]:443");
    EXPECT_EQ(settings.auth, kSecretAuth);
    EXPECT_EQ(settings.dnsServer, "10.0.0.53");
    EXPECT_EQ(settings.captureDir, dir.Path());
}

// A port must lie in 1..65535, so 0, 65536 and an empty port are refused. An IPv6 host needs
// brackets and must hold a real address. Userinfo, queries, spaces and an empty text are refused.
TEST(NodeEnvironment, HostForms) {
    const std::pair<const char*, bool> cases[] = {
        {"api.example.net", true},
        {"api.example.net:443", true},
        {"10.1.2.3:8080", true},
        {"[::1]", true},
        {"[::1]:8443", true},
        {"localhost:0", false},
        {"host:65536", false},
        {"host:", false},
        {"::1", false},
        {"[::1", false},
        {"[nothost]:1", false},
        {"user@host", false},
        {"host?x=1", false},
        {"", false},
        {"ho st", false},
    };
    for (const auto& [host, valid] : cases) {
        EXPECT_EQ(SNodeEnvironment::IsValidHost(host), valid) << host;
    }
}

TEST(NodeEnvironment, ReadsTheProcessEnvironment) {
    // The host is set and the credential removed, so a failure that names the credential proves
    // the host was read from the process environment.
    setenv("BRENX_BACKEND_HOST", "backend.test", 1);
    unsetenv("BRENX_BACKEND_AUTH");
    SNodeEnvironment settings;
    std::string error;
    EXPECT_FALSE(SNodeEnvironment::Read(settings, error));
    EXPECT_TRUE(error.starts_with("BRENX_BACKEND_AUTH is not set")) << error;
    // The host is removed again so that no later test sees it.
    unsetenv("BRENX_BACKEND_HOST");
}

// The capture files hold the network's clear traffic: a folder where another user could plant
// a name, or that is only a link to a folder, is refused before anything starts. A trailing "/"
// or "/." does not make the link a folder.
TEST(NodeEnvironment, CaptureFolderOpenToOthersIsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        bool viaLink;
        uid_t owner;
        const char* reason;  // nullptr: accepted
        // The suffix is appended after any link, so the path as given ends with it.
        const char* suffix = "";
    } cases[] = {
        {"0777", 0777, false, 0, "writable by group or others"},
        {"0770", 0770, false, 0, "writable by group or others"},
        {"1777", 01777, false, 0, "writable by group or others"},
        {"another user's", 0755, false, 65534, "owned by another user"},
        {"a link to a good folder", 0700, true, 0, "a symbolic link"},
        {"a link to a good folder, with /", 0700, true, 0, "a symbolic link", "/"},
        {"a link to a good folder, with /.", 0700, true, 0, "a symbolic link", "/."},
        {"a link to a good folder, with //./", 0700, true, 0, "a symbolic link", "//./"},
        {"0700", 0700, false, 0, nullptr},
        {"0700, with /", 0700, false, 0, nullptr, "/"},
        {"0755", 0755, false, 0, nullptr},
    };
    // Making a folder owned by uid 65534 needs chown, which needs root. Owner 0 in the cases is
    // therefore the running user.
    ASSERT_EQ(geteuid(), 0u) << "another user's folder needs root to make";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clitest::ScratchDir dir;
        const std::string folder = dir.Path("capture");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // mkdir's mode is narrowed by the umask, so chmod sets the exact mode, including the
        // sticky bit of 01777.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        std::string named = folder;
        // The target folder itself would pass (0700, root's), so a refusal can only come from
        // naming it through the link.
        if (c.viaLink) {
            named = dir.Path("link");
            ASSERT_EQ(symlink(folder.c_str(), named.c_str()), 0);
        }
        named += c.suffix;
        const Variables variables = {{"BRENX_BACKEND_HOST", "api.example.net"},
                                     {"BRENX_BACKEND_AUTH", kSecretAuth},
                                     {"BRENX_CAPTURE_DIR", named}};
        SNodeEnvironment settings;
        std::string error;
        EXPECT_EQ(SNodeEnvironment::Read(settings, error, From(variables), "/nonexistent"),
                  c.reason == nullptr);
        // The error quotes the path exactly as given, suffix included, followed by the reason in
        // parentheses.
        EXPECT_EQ(error, c.reason == nullptr ? ""
                                             : "BRENX_CAPTURE_DIR is not a folder for capture "
                                               "files: " +
                                                   named + " (" + c.reason + ")\n");
    }
}

// The folders above the capture folder are walked one at a time: another user's link in a
// shared sticky folder, or a folder of another user's, is refused and named; root's own link
// there is followed.
TEST(NodeEnvironment, CaptureFolderBehindOthersLinksOrFoldersIsRefused) {
    ASSERT_EQ(geteuid(), 0u) << "another user's link and folder need root to make";
    // The reason given for a path component that sits in a world-writable folder owned by someone
    // else.
    const std::string inShared =
        "it is in a folder that everyone can write and belongs neither to you nor to the "
        "folder's owner";
    struct Case {
        const char* name;
        uid_t linkOwner;      // the link shared/up -> root's folder holding "capture"
        uid_t upFolderOwner;  // a real folder shared/theirs holding "capture", when not 0
        std::string reason;   // relative to the scratch folder; empty: accepted
    } cases[] = {
        {"another user's link one level up", 65534, 0, "shared/up: " + inShared},
        {"root's link one level up", 0, 0, ""},
        {"a folder of another user one level up", 0, 65534, "shared/theirs: " + inShared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clitest::ScratchDir dir;
        const std::string shared = dir.Path("shared");
        // The mode is set again for the same umask reason as above. 01777 makes a sticky,
        // world-writable folder.
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string named;
        if (c.upFolderOwner != 0) {
            const std::string theirs = shared + "/theirs";
            ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((theirs + "/capture").c_str(), 0700), 0);
            // Only the parent is handed to uid 65534, after "capture" was made inside it. The
            // capture folder stays root's 0700, so the refusal can only come from walking the
            // folders above it.
            ASSERT_EQ(chown(theirs.c_str(), c.upFolderOwner, c.upFolderOwner), 0);
            named = theirs + "/capture";
        } else {
            ASSERT_EQ(mkdir(dir.Path("root-only").c_str(), 0700), 0);
            ASSERT_EQ(mkdir(dir.Path("root-only/capture").c_str(), 0700), 0);
            ASSERT_EQ(symlink(dir.Path("root-only").c_str(), (shared + "/up").c_str()), 0);
            // lchown changes the owner of the link itself, not of its target. With owner 0 the
            // link is root's and is followed.
            ASSERT_EQ(lchown((shared + "/up").c_str(), c.linkOwner, c.linkOwner), 0);
            named = shared + "/up/capture";
        }
        const Variables variables = {{"BRENX_BACKEND_HOST", "api.example.net"},
                                     {"BRENX_BACKEND_AUTH", kSecretAuth},
                                     {"BRENX_CAPTURE_DIR", named}};
        SNodeEnvironment settings;
        std::string error;
        EXPECT_EQ(SNodeEnvironment::Read(settings, error, From(variables), "/nonexistent"),
                  c.reason.empty());
        // dir.Path turns the relative component into its full path. For example, the error names
        // "<scratch>/shared/up" and then gives the reason.
        EXPECT_EQ(error, c.reason.empty() ? ""
                                          : "BRENX_CAPTURE_DIR is not a folder for capture "
                                            "files: " +
                                                named + " (" + dir.Path(c.reason) + ")\n");
    }
}

}  // namespace
