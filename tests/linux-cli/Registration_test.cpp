// The registration run as a user at a terminal goes through it: the setup dialogue, the first
// exchange with the test backend, the saved file, the prompt to start, and the restart of the
// same process into a run, all with the real program inside the test network's namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "fixtures/netns/PtyProcess.h"
#include "fixtures/netns/Spawn.h"
#include "fixtures/netns/WaitUntil.h"
#include "fixtures/network/VpnNetwork.h"

namespace brenx_test {
namespace {

using Host = VpnNetwork::Host;
using namespace std::chrono_literals;

// Watchdogs only: a dialogue answers at once, a registration or a start takes a few seconds.
constexpr auto kPromptLimit = 20s;
constexpr auto kBackendLimit = 60s;

const char* const kStartPrompt = "Start now (Y/N)?";
const char* const kLinkStart = "brenx://a?d=";

struct SServerAnswers {
    std::string name;
    std::string password;
    std::string logLevel;
};

// The first whole line of text that starts with a server link; empty when there is none yet.
std::string FindLink(const std::string& text) {
    const std::size_t start = text.find(kLinkStart);
    const std::size_t end = start == std::string::npos ? start : text.find('\n', start);
    if (end == std::string::npos) return {};
    return text.substr(start, end - start);
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A JSON text value as Python wrote it, without its quotes (the values read here need no
// unescaping: names, keys, Base64 and block characters).
std::string Unquoted(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return "<not a text>";
    return json.substr(1, json.size() - 2);
}

// The QR block as the file keeps it: the "qrNN" members in order, each line ended again.
std::string QrBlockOf(std::map<std::string, std::string>& facts) {
    std::string block;
    char key[32];
    for (int number = 1;; ++number) {
        snprintf(key, sizeof(key), "brenx_server_link.qr%02d", number);
        auto line = facts.find(key);
        if (line == facts.end()) return block;
        block += Unquoted(line->second) + "\n";
    }
}

std::string ProcCmdline(pid_t pid) {
    std::string text = clitest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// True once the process has printed text; false when it ended or the watchdog ran out.
bool WaitForText(NsProcess& process, const std::string& text) {
    bool seen = false;
    WaitUntil(
        [&] {
            seen = process.Output().find(text) != std::string::npos;
            return seen || !process.Running();
        },
        kBackendLimit);
    return seen;
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        VpnNetwork::Options options;
        options.clients = 2;
        ASSERT_TRUE(net.Start(options, &error)) << error;
    }

    std::unique_ptr<PtyProcess> OnTerminal(Host host, const std::vector<std::string>& command) {
        std::string error;
        auto process = PtyProcess::Start(net.Ns(host), command, &error);
        EXPECT_TRUE(process) << error;
        return process;
    }

    std::unique_ptr<PtyProcess> Edit(Host host, const std::string& path) {
        return OnTerminal(host, net.NodeCommand({"edit", path}));
    }

    // As Edit, started through sudo by the user caller: with SUDO_UID as sudo leaves it.
    std::unique_ptr<PtyProcess> EditThroughSudo(Host host, const std::string& path, uid_t caller) {
        std::vector<std::string> command = net.NodeCommand({"edit", path});
        // After the "env" that the command starts with.
        command.insert(command.begin() + 1, "SUDO_UID=" + std::to_string(caller));
        return OnTerminal(host, command);
    }

    // Answers the dialogue of a new file as a server, up to the end of the dialogue. The
    // password must never show, and echo is off while it is typed. meanwhile runs while the
    // last question waits for its answer.
    void AnswerServerSetup(PtyProcess& node, const SServerAnswers& answers,
                           const std::function<void()>& meanwhile = {}) {
        ASSERT_TRUE(node.WaitFor("Run as [S]erver or [C]lient?  (default: S): ", kPromptLimit))
            << node.Output();
        node.Type("s\n");
        ASSERT_TRUE(node.WaitFor("Running as server\n\nServer Name  (default: ", kPromptLimit))
            << node.Output();
        node.Type(answers.name + "\n");
        ASSERT_TRUE(node.WaitFor("Server Name = " + answers.name + "\n\nPassword: ", kPromptLimit))
            << node.Output();
        EXPECT_FALSE(node.EchoOn()) << "the password would show as it is typed";
        node.Type(answers.password + "\n");
        ASSERT_TRUE(node.WaitFor("\nUsing password <hidden>\n\n", kPromptLimit)) << node.Output();
        ASSERT_TRUE(
            node.WaitFor("Log level: 1-errors only, 2-normal, 3-verbose, 4-debug:  "
                         "(default: 2): ",
                         kPromptLimit))
            << node.Output();
        EXPECT_TRUE(node.EchoOn());
        if (meanwhile) meanwhile();
        node.Type(answers.logLevel + "\n");
        ASSERT_TRUE(
            node.WaitFor("Registering configuration (may take up some time)...\n", kPromptLimit))
            << node.Output();
    }

    // The end of an edit whose save found its file changed: status 255, the reason, what was
    // registered, and no completion.
    void ExpectChangedAndUnsaved(PtyProcess& node, const std::string& path) {
        auto status = node.WaitForExit(kBackendLimit);
        ASSERT_TRUE(status) << node.Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255)
            << DescribeWaitStatus(*status) << "\n"
            << node.Output();
        const std::string output = node.Output();
        EXPECT_NE(output.find("Error writing " + path + ": " + path +
                              " was changed by someone else while it was being edited; nothing "
                              "was replaced.\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("This node is registered at the backend"), std::string::npos)
            << output;
        EXPECT_FALSE(FindLink(output).empty()) << output;
        EXPECT_EQ(output.find("Configuration completed successfully"), std::string::npos);
    }

    // Waits for the end of a registration run: the completion line naming path, then the run
    // hint for program and the prompt. What was printed between the two; none when the end did
    // not come.
    std::optional<std::string> WaitForCompletion(PtyProcess& node, const std::string& program,
                                                 const std::string& path) {
        const std::string completed = "\nConfiguration completed successfully: " + path + "\n\n";
        const std::string hint = "To start brenx use:\n" + program + " run " + path + "\n\n";
        if (!node.WaitFor(completed, kBackendLimit) ||
            !node.WaitFor(hint + kStartPrompt, kPromptLimit)) {
            ADD_FAILURE() << "no end of the registration run:\n" << node.Output();
            return std::nullopt;
        }
        const std::string shown = node.Output();
        const std::size_t start = shown.rfind(completed);
        return shown.substr(start + completed.size(), shown.rfind(hint) - start - completed.size());
    }

    // A client's setup with nothing but a server link, up to the start of its registration.
    std::unique_ptr<PtyProcess> JoinWithLink(Host host, const std::string& name,
                                             const std::string& link, const std::string& path) {
        auto client = Edit(host, path);
        if (!client) return client;
        EXPECT_TRUE(client->WaitFor("Run as [S]erver or [C]lient?  (default: S): ", kPromptLimit))
            << client->Output();
        client->Type("c\n");
        EXPECT_TRUE(client->WaitFor("Client Name  (default: ", kPromptLimit)) << client->Output();
        client->Type(name + "\n");
        EXPECT_TRUE(client->WaitFor("Server name or link: ", kPromptLimit)) << client->Output();
        client->Type(link + "\n");
        EXPECT_TRUE(client->WaitFor("Log level: ", kPromptLimit)) << client->Output();
        client->Type("\n");
        return client;
    }

    // A server started from the command line or from its file, once it has printed its link and
    // is ready; its link through link. Both are waited for: a server run from its file prints
    // its link before it starts, but one started from the command line prints it only after its
    // "Server ready" line, from the log printer's thread, so the line alone says nothing of it.
    std::unique_ptr<NsProcess> StartServer(const std::vector<std::string>& args,
                                           std::string& link) {
        std::string error;
        auto server = net.StartNode(Host::Server, args, &error);
        EXPECT_TRUE(server) << error;
        if (!server) return server;
        bool ready = false;
        WaitUntil(
            [&] {
                // Asked first: an end then still finds everything it printed in the output.
                const bool running = server->Running();
                const std::string shown = server->Output();
                ready = shown.find("Server ready") != std::string::npos;
                link = FindLink(shown);
                return (ready && !link.empty()) || !running;
            },
            kBackendLimit);
        EXPECT_TRUE(ready) << server->Output();
        EXPECT_FALSE(link.empty()) << server->Output();
        return server;
    }

    // Stops a node with SIGINT; true when it ended cleanly.
    template <typename Process>
    bool Stop(Process& node) {
        kill(node.Pid(), SIGINT);
        auto status = node.WaitForExit(kBackendLimit);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    nlohmann::json BackendNetwork(const std::string& name) {
        auto state =
            nlohmann::json::parse(net.Backend().Control(R"({"op":"state"})"), nullptr, false);
        if (!state.is_object() || !state.contains("networks")) return {};
        return state["networks"].value(name, nlohmann::json());
    }

    VpnNetwork net;
    clitest::ScratchDir dir;
};

TEST_F(RegistrationTest, ServerRegistersSavesItsFileAndRestartsIntoARun) {
    const std::string path = dir.Path("etc/lab.conf");
    const SServerAnswers answers{"Lab Server", "Sup3r secret!", "2"};
    auto node = Edit(Host::Server, path);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitFor("Creating new conf-file " + path + "\n", kPromptLimit))
        << node->Output();
    AnswerServerSetup(*node, answers);
    const auto printed = WaitForCompletion(*node, BRENX_BINARY_PATH, path);
    ASSERT_TRUE(printed);

    // The file, as Python's json reads it.
    auto facts = clitest::CheckWithPython(path);
    ASSERT_EQ(facts.count("error"), 0u) << facts["error"];
    EXPECT_EQ(facts["canonical"], "yes");
    EXPECT_EQ(facts["mode"], "600");
    EXPECT_EQ(facts["top"], "brenx_config,brenx_server_link");
    EXPECT_EQ(facts["brenx_config.keys"],
              "dataId,dataKey,hashRecordId,instanceKey,isServer,logLevel,passwordHash,serverName");
    EXPECT_EQ(facts["brenx_config.isServer"], "true");
    EXPECT_EQ(facts["brenx_config.serverName"], "\"" + answers.name + "\"");
    EXPECT_EQ(Unquoted(facts["brenx_config.passwordHash"]).size(), 86u);
    EXPECT_EQ(clitest::ReadFile(path).find(answers.password), std::string::npos);
    EXPECT_EQ(node->Output().find(answers.password), std::string::npos) << node->Output();
    // Only the line end of the typed password showed.
    EXPECT_NE(node->Output().find("Password: \nUsing password <hidden>\n\n"), std::string::npos);

    // The backend knows the network under the data id of the link; the key is the node's own.
    const std::string link = Unquoted(facts["brenx_server_link.serverLink"]);
    const nlohmann::json network = BackendNetwork(answers.name);
    ASSERT_TRUE(network.is_object()) << net.Backend().Control(R"({"op":"state"})");
    EXPECT_EQ(link, kLinkStart + network.value("url_data_id", std::string("?")) +
                        "&k=" + Unquoted(facts["brenx_config.dataKey"]));
    EXPECT_EQ(Unquoted(facts["brenx_config.dataId"]), network.value("url_data_id", ""));
    EXPECT_TRUE(network["peers"].contains(answers.name));

    // What the user was shown between the completion line and the run hint: the link with the
    // same QR block that the file keeps.
    const std::string qrBlock = QrBlockOf(facts);
    ASSERT_FALSE(qrBlock.empty());
    EXPECT_EQ(*printed, "To connect to this server use:\n" + qrBlock + link + "\n\n");

    // "y": the same process becomes the node, from the file alone.
    const pid_t pid = node->Pid();
    node->Type("y\n");
    ASSERT_TRUE(node->WaitFor("Welcome to brenx v1.05\n", kPromptLimit)) << node->Output();
    ASSERT_TRUE(
        node->WaitFor("To connect to this server use:\n" + qrBlock + link + "\n\n", kPromptLimit))
        << node->Output();
    ASSERT_TRUE(node->WaitFor("Server ready", kBackendLimit)) << node->Output();
    EXPECT_FALSE(node->WaitForExit(0ms));
    EXPECT_EQ(ProcCmdline(pid), std::string(BRENX_BINARY_PATH) + " run " + path + " ");
}

// How the user names the program decides what the prompt's "y" starts: the same path, or the
// same name looked up on PATH again, as the usage examples run it. Here that path or name leads
// to a link that is re-pointed at the prompt, so what starts is the descriptor lister, which
// tells what the program handed across the exec: nothing but its standard descriptors.
struct SNaming {
    const char* how;
    bool byName;
};

TEST_F(RegistrationTest, RestartHandsOnlyTheStandardDescriptorsToTheProgramNamed) {
    const std::string bin = dir.Path("bin");
    const std::string link = bin + "/brenx";
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    int server = 0;
    for (const SNaming& naming : {SNaming{"a path", false}, SNaming{"a name on PATH", true}}) {
        SCOPED_TRACE(naming.how);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(BRENX_BINARY_PATH, link);
        const std::string program = naming.byName ? "brenx" : link;
        const std::string path = dir.Path("fd" + std::to_string(++server) + ".conf");
        auto command = net.NodeCommand({"edit", path}, program);
        if (naming.byName)
            command.insert(command.begin() + 1, "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin");
        auto node = OnTerminal(Host::Server, command);
        ASSERT_TRUE(node);
        AnswerServerSetup(*node, {"Fd Server " + std::to_string(server), "pass-word-2", "2"});
        ASSERT_TRUE(WaitForCompletion(*node, program, path));

        const std::string repointed = link + ".new";
        std::filesystem::create_symlink(BRENX_FD_LIST_PATH, repointed);
        std::filesystem::rename(repointed, link);
        node->Type("y\n");
        ASSERT_TRUE(node->WaitFor("descriptors held: [", kPromptLimit)) << node->Output();
        ASSERT_TRUE(node->WaitFor("]\n", kPromptLimit)) << node->Output();
        EXPECT_NE(node->Output().find("descriptors held: [0 1 2]\n"), std::string::npos)
            << node->Output();
        auto status = node->WaitForExit(kPromptLimit);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    }
}

// A client given nothing but the link asks for no password, registers, and once restarted
// reaches the server through the tunnel; a client started the other way of the usage examples,
// with the network's name and password on the command line, does too.
TEST_F(RegistrationTest, ClientsJoinWithTheLinkAloneOrWithNameAndPassword) {
    std::string error;
    auto server = net.StartNode(
        Host::Server, {"server", "Home Server", "correct horse", "srvInstance01"}, &error);
    ASSERT_TRUE(server) << error;
    std::string link;
    ASSERT_TRUE(WaitUntil(
        [&] {
            link = FindLink(server->Output());
            return !link.empty() || !server->Running();
        },
        kBackendLimit));
    ASSERT_FALSE(link.empty()) << server->Output();
    // The server is the network's first peer, so its VPN address has host part 1.
    const nlohmann::json network = BackendNetwork("Home Server");
    ASSERT_TRUE(network.is_object());
    ASSERT_EQ(network["peers"]["Home Server"].value("peer_id", 0), 1);
    const std::string serverAddress = "172.30.0.1";

    const std::string path = dir.Path("client.conf");
    auto client = Edit(Host::Client1, path);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("Run as [S]erver or [C]lient?  (default: S): ", kPromptLimit));
    client->Type("c\n");
    ASSERT_TRUE(client->WaitFor("Running as client\n\nClient Name  (default: ", kPromptLimit));
    client->Type("tablet-1\n");
    ASSERT_TRUE(client->WaitFor("Client Name = tablet-1\n\nServer name or link: ", kPromptLimit))
        << client->Output();
    client->Type(link + "\n");
    // Straight from the link to the log level: no password prompt in between.
    ASSERT_TRUE(
        client->WaitFor("Using the server link to connect\n\nLog level: 1-errors only, "
                        "2-normal, 3-verbose, 4-debug:  (default: 2): ",
                        kPromptLimit))
        << client->Output();
    client->Type("\n");
    const auto printed = WaitForCompletion(*client, BRENX_BINARY_PATH, path);
    ASSERT_TRUE(printed);
    EXPECT_EQ(*printed, "") << "a client has no link";

    // The link logged the client in; the file keeps the network's name the backend gave back.
    auto facts = clitest::CheckWithPython(path);
    EXPECT_EQ(facts["canonical"], "yes");
    EXPECT_EQ(facts["mode"], "600");
    EXPECT_EQ(facts["top"], "brenx_config");
    EXPECT_EQ(facts["brenx_config.keys"],
              "clientName,dataId,dataKey,hashRecordId,instanceKey,isServer,logLevel,passwordHash,"
              "serverName");
    EXPECT_EQ(facts["brenx_config.isServer"], "false");
    EXPECT_EQ(facts["brenx_config.serverName"], "\"Home Server\"");
    EXPECT_EQ(kLinkStart + Unquoted(facts["brenx_config.dataId"]) +
                  "&k=" + Unquoted(facts["brenx_config.dataKey"]),
              link);

    client->Type("y\n");
    ASSERT_TRUE(client->WaitFor("Welcome to brenx v1.05\n", kPromptLimit)) << client->Output();
    ASSERT_TRUE(client->WaitFor("Connection with Home Server", kBackendLimit)) << client->Output();
    ASSERT_TRUE(client->WaitFor("Client ready", kBackendLimit)) << client->Output();
    auto ping = net.Ns(Host::Client1).Run({"ping", "-c", "2", "-W", "5", serverAddress});
    EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\nclient:\n" << client->Output();

    auto laptop = net.StartNode(
        Host::Client2, {"client", "laptop-1", "Home Server", "correct horse", "myInstance01"},
        &error);
    ASSERT_TRUE(laptop) << error;
    ASSERT_TRUE(WaitForText(*laptop, "Connection with Home Server")) << laptop->Output();
    ASSERT_TRUE(WaitForText(*laptop, "Client ready")) << laptop->Output();
    ping = net.Ns(Host::Client2).Run({"ping", "-c", "2", "-W", "5", serverAddress});
    EXPECT_TRUE(ping.Succeeded()) << ping.Describe() << "\nlaptop:\n" << laptop->Output();
}

// The link of a server started from the command line holds a data key made at that start: each
// start stores its URL data anew under the network's one data id, so the newest link lets a
// client join and an earlier one is refused. A server run from its file keeps its key, and its
// link keeps working across starts.
TEST_F(RegistrationTest, OnlyTheNewestLinkOfACommandLineServerJoinsWhileAFileKeepsItsLink) {
    const std::vector<std::string> command = {"server", "Home Server", "correct horse",
                                              "srvInstance01"};
    std::string oldLink, newLink;
    auto server = StartServer(command, oldLink);
    ASSERT_TRUE(server);
    ASSERT_TRUE(Stop(*server)) << server->Output();
    server = StartServer(command, newLink);
    ASSERT_TRUE(server);
    // One data id, a new key.
    ASSERT_NE(oldLink.find("&k="), std::string::npos) << oldLink;
    EXPECT_EQ(newLink.substr(0, newLink.find("&k=")), oldLink.substr(0, oldLink.find("&k=")));
    EXPECT_NE(newLink, oldLink);

    auto joined = JoinWithLink(Host::Client1, "tablet-new", newLink, dir.Path("new.conf"));
    ASSERT_TRUE(joined);
    ASSERT_TRUE(WaitForCompletion(*joined, BRENX_BINARY_PATH, dir.Path("new.conf")));
    joined->Type("n\n");
    EXPECT_TRUE(joined->WaitForExit(kBackendLimit)) << joined->Output();

    auto refused = JoinWithLink(Host::Client2, "tablet-old", oldLink, dir.Path("old.conf"));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(
        refused->WaitFor("[E] Authentication failed. Please make sure that the provided "
                         "credentials are correct.",
                         kBackendLimit))
        << refused->Output();
    EXPECT_TRUE(Stop(*refused)) << refused->Output();
    EXPECT_EQ(refused->Output().find("Configuration completed successfully"), std::string::npos)
        << refused->Output();
    EXPECT_FALSE(std::filesystem::exists(dir.Path("old.conf")));
    ASSERT_TRUE(Stop(*server)) << server->Output();

    // Set up with edit, the server runs from its file twice; the link of its file still joins.
    const std::string path = dir.Path("kept-link.conf");
    auto setup = Edit(Host::Server, path);
    ASSERT_TRUE(setup);
    AnswerServerSetup(*setup, {"File Server", "pass-word-7", "2"});
    ASSERT_TRUE(WaitForCompletion(*setup, BRENX_BINARY_PATH, path));
    setup->Type("n\n");
    ASSERT_TRUE(setup->WaitForExit(kBackendLimit)) << setup->Output();
    const std::string fileLink =
        Unquoted(clitest::CheckWithPython(path)["brenx_server_link.serverLink"]);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("run " + std::to_string(start));
        std::string link;
        server = StartServer({"run", path}, link);
        ASSERT_TRUE(server);
        EXPECT_EQ(link, fileLink);
        if (start == 1) {
            ASSERT_TRUE(Stop(*server)) << server->Output();
        }
    }
    auto kept = JoinWithLink(Host::Client1, "tablet-file", fileLink, dir.Path("file.conf"));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(WaitForCompletion(*kept, BRENX_BINARY_PATH, dir.Path("file.conf")));
    kept->Type("n\n");
    EXPECT_TRUE(kept->WaitForExit(kBackendLimit)) << kept->Output();
    EXPECT_TRUE(Stop(*server)) << server->Output();
}

// Every answer but "y" ends the program with status 0 and starts nothing; the file is saved
// already. An answer that is neither prompts again, once per character (the line end too).
struct SAnswer {
    const char* label;
    const char* keys;  // nullptr: the end of input
    std::size_t prompts;
};

TEST_F(RegistrationTest, AnswersOtherThanYesEndTheProgram) {
    const SAnswer answers[] = {
        {"n", "n\n", 1}, {"N", "N\n", 1}, {"end of input", nullptr, 1}, {"x, then n", "x\nn\n", 3}};
    int server = 0;
    for (const SAnswer& answer : answers) {
        SCOPED_TRACE(answer.label);
        const std::string name = "Answer Server " + std::to_string(++server);
        const std::string path = dir.Path("answer" + std::to_string(server) + ".conf");
        auto node = Edit(Host::Server, path);
        ASSERT_TRUE(node);
        AnswerServerSetup(*node, {name, "pass-word-3", "1"});
        ASSERT_TRUE(WaitForCompletion(*node, BRENX_BINARY_PATH, path));
        if (answer.keys)
            node->Type(answer.keys);
        else
            node->TypeEndOfInput();
        auto status = node->WaitForExit(kPromptLimit);
        ASSERT_TRUE(status) << node->Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << DescribeWaitStatus(*status) << "\n"
            << node->Output();
        const std::string shown = node->Output();
        EXPECT_EQ(Count(shown, kStartPrompt), answer.prompts) << shown;
        EXPECT_EQ(Count(shown, "Welcome to brenx"), 1u) << shown;
        EXPECT_EQ(clitest::CheckWithPython(path)["brenx_config.serverName"], "\"" + name + "\"");
        // The stop work of the registration run reached the backend.
        EXPECT_TRUE(BackendNetwork(name)["peers"][name]["peer_data"].value("stopped", false))
            << net.Backend().Control(R"({"op":"state"})");
    }
}

// Ctrl+C while the first exchanges of an edit still fail (the backend is down), with the backend
// back in the same second: the stop ends the run. Nothing is saved, least of all an empty login
// over the file of an earlier registration, and nothing is offered to start.
TEST_F(RegistrationTest, StopBeforeTheRegistrationSavesAndOffersNothing) {
    const std::string path = dir.Path("kept.conf");
    const SServerAnswers answers{"Kept Server", "pass-word-5", "2"};
    {
        auto first = Edit(Host::Server, path);
        ASSERT_TRUE(first);
        AnswerServerSetup(*first, answers);
        ASSERT_TRUE(WaitForCompletion(*first, BRENX_BINARY_PATH, path));
        first->Type("n\n");
        ASSERT_TRUE(first->WaitForExit(kBackendLimit)) << first->Output();
    }
    const std::string saved = clitest::ReadFile(path);
    ASSERT_NE(saved.find("passwordHash"), std::string::npos) << saved;

    net.Backend().Halt();
    auto node = Edit(Host::Server, path);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitFor("Editing " + path + "\n", kPromptLimit)) << node->Output();
    ASSERT_TRUE(node->WaitFor("(current: S): ", kPromptLimit)) << node->Output();
    node->Type("\n");
    ASSERT_TRUE(node->WaitFor("Server Name (current: " + answers.name + "): ", kPromptLimit))
        << node->Output();
    node->Type("\n");
    ASSERT_TRUE(node->WaitFor("Password: ", kPromptLimit)) << node->Output();
    node->Type(answers.password + "\n");
    ASSERT_TRUE(node->WaitFor("(current: 2): ", kPromptLimit)) << node->Output();
    node->Type("\n");
    ASSERT_TRUE(node->WaitFor("Registering configuration", kPromptLimit)) << node->Output();
    ASSERT_TRUE(node->WaitFor("Could not connect to backend", kBackendLimit)) << node->Output();

    kill(node->Pid(), SIGINT);
    // Back once the stop has begun, so that no new exchange can register the node first.
    ASSERT_TRUE(node->WaitFor("Cleaning up and shutting down...", kPromptLimit)) << node->Output();
    std::string error;
    ASSERT_TRUE(net.Backend().Resume(error)) << error;
    auto status = node->WaitForExit(kBackendLimit);
    ASSERT_TRUE(status) << node->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << DescribeWaitStatus(*status) << "\n"
        << node->Output();
    const std::string shown = node->Output();
    EXPECT_NE(shown.find("Ctrl+C pressed 1 of 3"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Configuration completed successfully"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kStartPrompt), std::string::npos) << shown;
    EXPECT_EQ(clitest::ReadFile(path), saved);
}

// SIGTERM, as a service manager stops a program, as soon as the backend holds the registration
// of an edit: the stop is a clean one, so the file of that registration is written (the backend
// now knows the node by it) and the backend hears that the node stopped.
TEST_F(RegistrationTest, SigtermOnceTheBackendHoldsTheRegistrationKeepsItsFile) {
    const std::string path = dir.Path("term.conf");
    const std::string name = "Term Server";
    auto node = Edit(Host::Server, path);
    ASSERT_TRUE(node);
    AnswerServerSetup(*node, {name, "pass-word-6", "2"});
    ASSERT_TRUE(
        WaitUntil([&] { return BackendNetwork(name)["peers"].contains(name); }, kBackendLimit, 5ms))
        << node->Output();
    kill(node->Pid(), SIGTERM);

    auto status = node->WaitForExit(kBackendLimit);
    ASSERT_TRUE(status) << node->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << DescribeWaitStatus(*status) << "\n"
        << node->Output();
    auto facts = clitest::CheckWithPython(path);
    ASSERT_EQ(facts.count("error"), 0u) << facts["error"] << "\n" << node->Output();
    EXPECT_EQ(facts["brenx_config.serverName"], "\"" + name + "\"");
    const nlohmann::json network = BackendNetwork(name);
    EXPECT_EQ(Unquoted(facts["brenx_config.dataId"]), network.value("url_data_id", "?"));
    EXPECT_EQ(Unquoted(facts["brenx_config.passwordHash"]).size(), 86u);
    EXPECT_TRUE(network["peers"][name]["peer_data"].value("stopped", false))
        << net.Backend().Control(R"({"op":"state"})");
}

// The file cannot be written (its folder is a regular file) although the node is registered at
// the backend: no success is claimed, no run is offered for a file that does not exist, the
// status is 255, and the user is shown what the backend now knows, above all a server's link
// (its data key was made on the node and exists nowhere else). A client is shown what it joined
// with.
TEST_F(RegistrationTest, UnsavedRegistrationIsReportedWithWhatWasRegistered) {
    clitest::WriteFile(dir.Path("plain"), "not a folder");
    const std::string serverPath = dir.Path("plain/server.conf");
    auto server = Edit(Host::Server, serverPath);
    ASSERT_TRUE(server);
    AnswerServerSetup(*server, {"Unsaved Server", "pass-word-4", "2"});
    std::string link;
    const std::string linkPrefix = "To connect to this server use:\n";
    auto status = server->WaitForExit(kBackendLimit);
    ASSERT_TRUE(status) << server->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255)
        << DescribeWaitStatus(*status) << "\n"
        << server->Output();
    const nlohmann::json network = BackendNetwork("Unsaved Server");
    ASSERT_TRUE(network.is_object()) << "the registration did reach the backend";
    link = FindLink(server->Output());
    EXPECT_EQ(link.substr(0, link.find("&k=")),
              kLinkStart + network.value("url_data_id", std::string("?")));
    EXPECT_EQ(link.size(), link.find("&k=") + 3 + 16) << link;

    // A client joins with that link and cannot save either.
    const std::string clientPath = dir.Path("plain/client.conf");
    auto client = Edit(Host::Client1, clientPath);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("Run as [S]erver or [C]lient?  (default: S): ", kPromptLimit));
    client->Type("c\n");
    ASSERT_TRUE(client->WaitFor("Client Name  (default: ", kPromptLimit)) << client->Output();
    client->Type("tablet-2\n");
    ASSERT_TRUE(client->WaitFor("Server name or link: ", kPromptLimit)) << client->Output();
    client->Type(link + "\n");
    ASSERT_TRUE(client->WaitFor("Log level: ", kPromptLimit)) << client->Output();
    client->Type("\n");
    status = client->WaitForExit(kBackendLimit);
    ASSERT_TRUE(status) << client->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255)
        << DescribeWaitStatus(*status) << "\n"
        << client->Output();

    struct SShown {
        PtyProcess& node;
        std::string path;
        std::vector<std::string> facts;
    };
    const SShown shown[] = {
        {*server, serverPath, {"Network: Unsaved Server\n", linkPrefix, link + "\n"}},
        {*client,
         clientPath,
         {"Network: Unsaved Server\n", "Client Name: tablet-2\n", "Joined with the server link",
          link + "\n"}},
    };
    for (const SShown& node : shown) {
        SCOPED_TRACE(node.path);
        const std::string output = node.node.Output();
        EXPECT_NE(output.find("Error opening " + node.path + " for writing.\n"), std::string::npos)
            << output;
        EXPECT_NE(output.find("The configuration could not be saved to " + node.path + ".\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("This node is registered at the backend"), std::string::npos)
            << output;
        EXPECT_NE(output.find("Instance key: "), std::string::npos) << output;
        for (const std::string& fact : node.facts)
            EXPECT_NE(output.find(fact), std::string::npos) << fact << "\n" << output;
        EXPECT_EQ(output.find("Configuration completed successfully"), std::string::npos);
        EXPECT_EQ(output.find("To start brenx use"), std::string::npos);
        EXPECT_EQ(output.find(kStartPrompt), std::string::npos);
    }
    EXPECT_EQ(clitest::ReadFile(dir.Path("plain")), "not a folder");
}

// Root edits a new file in the home folder of the user who called sudo, who plants a link there
// to a file of root's while root answers the questions. The program registers, then writes
// nothing: root's file keeps its content, the program says why, shows what was registered and
// ends with 255.
TEST_F(RegistrationTest, LinkPlantedDuringTheQuestionsIsNeitherFollowedNorReplaced) {
    chmod(dir.Path().c_str(), 0755);
    const std::string rootFolder = dir.Path("root-only");
    const std::string rootFile = rootFolder + "/keep.txt";
    ASSERT_TRUE(std::filesystem::create_directory(rootFolder));
    chmod(rootFolder.c_str(), 0700);
    clitest::WriteFile(rootFile, "root's own content\n");
    const std::string home = dir.Path("home");
    ASSERT_TRUE(std::filesystem::create_directory(home));
    ASSERT_EQ(chown(home.c_str(), clitest::kNobody, clitest::kNobody), 0);
    const std::string path = home + "/vpn.conf";

    auto server = EditThroughSudo(Host::Server, path, clitest::kNobody);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitFor("Creating new conf-file " + path + "\n", kPromptLimit))
        << server->Output();
    AnswerServerSetup(*server, {"Planted Server", "pass-word-5", "2"}, [&] {
        EXPECT_EQ(std::system(clitest::AsNobody("ln -s " + rootFile + " " + path).c_str()), 0);
    });
    ExpectChangedAndUnsaved(*server, path);
    EXPECT_EQ(clitest::ReadFile(rootFile), "root's own content\n");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// Root edits its own file in the home folder of the user who called sudo. While the last
// question waits, that user deletes it and makes files until one gets its inode number (on ext4
// mostly the very next one), then gives the last one made the configuration's name. The edit
// holds the file it read open, so that number is never handed out: the save finds another file
// under the name and writes nothing, and what root registered reaches no file of that user's.
TEST_F(RegistrationTest, FileMadeInPlaceOfTheEditedOneIsNeverWrittenThrough) {
    chmod(dir.Path().c_str(), 0755);
    const std::string home = dir.Path("home");
    ASSERT_TRUE(std::filesystem::create_directory(home));
    ASSERT_EQ(chown(home.c_str(), clitest::kNobody, clitest::kNobody), 0);
    const std::string path = home + "/vpn.conf";
    clitest::WriteFile(path, R"({"brenx_config": {"isServer": true, "serverName": "Reuse Server",)"
                             R"( "password": "pass-word-7", "instanceKey": "inst7"}})");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    auto server = EditThroughSudo(Host::Server, path, clitest::kNobody);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitFor("Editing " + path + "\n", kPromptLimit)) << server->Output();
    ASSERT_TRUE(server->WaitFor("(current: S): ", kPromptLimit)) << server->Output();
    server->Type("\n");
    ASSERT_TRUE(server->WaitFor("Server Name (current: Reuse Server): ", kPromptLimit))
        << server->Output();
    server->Type("\n");
    ASSERT_TRUE(server->WaitFor("Password: ", kPromptLimit)) << server->Output();
    server->Type("pass-word-7\n");
    ASSERT_TRUE(server->WaitFor("(current: 2): ", kPromptLimit)) << server->Output();
    const std::string made = home + "/made";
    const std::string reuse = "inode=$(stat -c %i " + path + ") && rm " + path +
                              " && for i in $(seq 1 200); do : > " + made + "$i; last=" + made +
                              "$i; [ \"$(stat -c %i $last)\" = \"$inode\" ] && break; done; mv "
                              "$last " +
                              path;
    ASSERT_EQ(std::system(clitest::AsNobody(reuse).c_str()), 0);
    server->Type("\n");
    ExpectChangedAndUnsaved(*server, path);
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
        SCOPED_TRACE(entry.path().string());
        const std::string text = clitest::ReadFile(entry.path());
        EXPECT_EQ(text.find("passwordHash"), std::string::npos) << text;
        EXPECT_EQ(text.find("Reuse Server"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace brenx_test
