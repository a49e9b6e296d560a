// Program entry of the brenx command-line node: settings, signals, the engine through the
// facade, the status poll loop and the end of a registration run.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ConfigParser.h"
#include "ConsoleLog.h"
#include "EngineWrapper.h"
#include "StartupSettings.h"

std::atomic<bool> BrenxHaveQuit{false};
std::atomic<uint16_t> g_interruptCounter{1};
std::string g_ApiServerAddress;

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 5;
constexpr int kSignalsToQuit = 3;
constexpr int kIdlePollsBeforeExit = 10;
// The engine's stop work tells the backend in up to ten tries one second apart.
constexpr int kStopWorkPolls = 150;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint16_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// Sleeps the whole time even when a signal interrupts the sleep.
void SleepMs(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Signal context: lock-free atomics and one write(2) only. SIGTERM, how a service manager stops
// a program, counts as SIGINT and SIGUSR1 do: the node then tells the relay and the backend that
// it stopped, which an end at once would leave the backend never hearing.
void CtrlHandler(int) {
    BrenxHaveQuit = true;
    uint16_t count = g_interruptCounter.load();
    if (count >= kSignalsToQuit) _exit(0);
    char text[] = "Ctrl+C pressed 0 of 3\n";
    text[15] = static_cast<char>('0' + count);
    text[20] = static_cast<char>('0' + kSignalsToQuit);
    ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ignored;
    g_interruptCounter = static_cast<uint16_t>(count + 1);
}

void waitForCloseBySignal() {
    while (!BrenxHaveQuit) SleepMs(500);
    LogPrinterC('C', "Cleaning up and shutting down...");
    CEngineWrapper::GetInstance()->Stop();
}

namespace {

constexpr int kKeptFreeMemory = 32 << 20;

void InstallSignalHandlers(struct sigaction& oldInt, struct sigaction& oldUsr1) {
    struct sigaction action {};
    action.sa_handler = CtrlHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls see the signal
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGUSR1, &action, &oldUsr1);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// A server holds descriptors for its clients' flows (two per TCP flow, one per UDP flow): the
// exit sizes its flow limits by the open-file limit in force, so take all the system allows.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void StartLogPrinter(const CConfigParser& parser, bool linkPrinted) {
    ConsoleLog::SPrinterSettings settings;
    settings.logLevel = parser.logLevel;
    settings.isServer = parser.isServer;
    settings.dataKey = parser.dataKey;
    settings.linkPrinted = linkPrinted;
    std::thread([settings] {
        auto transfer = [] { return CEngineWrapper::GetInstance()->GetLogTransfer(); };
        auto serverReady = [&settings] {
            auto engine = CEngineWrapper::GetInstance()->GetEngine();
            if (!engine) return;
            auto status = engine->getStatusInfoCopy();
            if (status) PrintServerLink(status->peerInfoRequest.urlDataId, settings.dataKey);
        };
        ConsoleLog::RunPrinter(settings, transfer, serverReady);
    }).detach();
}

// The stopped engine tells the backend that this node stopped, in threads of its own that hold
// it until they are done. Ending the process or replacing it before then would cut that off, and
// the backend would go on listing the registration's node as live; so the end waits for the
// engine to be released, though not without bound, since a backend that never answers would
// hold it for ever.
void WaitForStopWork(const SharedPtr::CWeakPtr<CTrafficProcessor>& engine) {
    for (int polls = 0; polls < kStopWorkPolls && !engine.expired(); ++polls) SleepMs(100);
}

// The node is registered at the backend, but its file could not be written (SaveToFile has said
// why). Nothing may look like success then, and what the backend now knows must not be lost: the
// user is shown what to set the node up with again, and for a server the link that its clients
// join with.
int ReportUnsavedRegistration(const CConfigParser& parser,
                              const SharedPtr::CWeakPtr<CTrafficProcessor>& engine) {
    std::fprintf(stderr, "\nThe configuration could not be saved to %s.\n",
                 parser.confFilePath.c_str());
    std::printf("\nThis node is registered at the backend all the same:\n");
    std::printf("Network: %s\n", parser.serverName.c_str());
    if (!parser.isServer) std::printf("Client Name: %s\n", parser.clientName.c_str());
    std::printf("Instance key: %s\n\n", parser.instanceKey.c_str());
    if (parser.isServer) {
        PrintServerLink(parser);
    } else if (!parser.dataId.empty() && !parser.dataKey.empty()) {
        std::printf("Joined with the server link.\n");
        PrintServerLink(parser.dataId, parser.dataKey);
    } else {
        std::printf("Joined with the network's name and password.\n\n");
    }
    std::fflush(nullptr);
    WaitForStopWork(engine);
    return StartupSettings::kExitRefused;
}

// Saves what the first exchange produced, tells how to start, and offers to start now. A stop
// asked for meanwhile still lets the file be written, as the backend holds the node already, but
// nothing is offered: the user asked the program to end.
int FinishRegistration(CConfigParser& parser, const CRelayConnector::CPeerInfoRequest& request,
                       const SharedPtr::CWeakPtr<CTrafficProcessor>& engine,
                       const struct sigaction& oldInt, const struct sigaction& oldUsr1,
                       char** argv) {
    CEngineWrapper::GetInstance()->Stop();
    g_stopLogs = true;
    SleepMs(100);
    const auto& pinHash = request.peerData.pinHash;
    const bool saved = parser.UpdateDataAndSaveToFile(
        request.networkName, CRelayConnector::EncodeB64(pinHash.data(), pinHash.size()),
        request.saltSrp, request.urlDataId);
    // Ctrl+C at the prompt ends the program at once again. SIGTERM keeps its clean stop: it ends
    // the prompt, and the end still waits for the stop work that tells the backend.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGUSR1, &oldUsr1, nullptr);
    if (!saved) return ReportUnsavedRegistration(parser, engine);
    std::printf("\nConfiguration completed successfully: %s\n\n", parser.confFilePath.c_str());
    if (parser.isServer) PrintServerLink(parser);
    std::printf(
        "To start brenx use:\n%s run %s\n\n", argv[0],
        parser.confFilePath != parser.defaultConfFilePath ? parser.confFilePath.c_str() : "");
    while (!BrenxHaveQuit) {
        std::fputs("Start now (Y/N)?", stdout);
        std::fflush(stdout);
        int answer = std::getc(stdin);
        if (answer == 'N' || answer == 'n' || answer == EOF) {
            WaitForStopWork(engine);
            return 0;
        }
        if (answer == 'Y' || answer == 'y') {
            WaitForStopWork(engine);
            std::fflush(nullptr);
            // A program started by its name alone was found on PATH, and is found there again:
            // taken as a path, the name would start whatever file of that name the current
            // folder holds, or nothing.
            execlp(argv[0], argv[0], "run", parser.confFilePath.c_str(),
                   static_cast<char*>(nullptr));
            return 0;
        }
    }
    std::fflush(nullptr);
    WaitForStopWork(engine);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The loop allocates and frees a receive buffer of up to 64 KiB per completion. With the
    // default threshold every such free could hand the top of the loop thread's heap back to the
    // system, and each hand-back flushes the address space's TLB on every CPU, which cost the
    // server a fifth of its time under a bulk transfer. Freed memory is now kept for reuse up to
    // this much.
    mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    std::printf("Welcome to brenx v%d.%02d\n", kVersionMajor, kVersionMinor);
    std::fflush(stdout);

    CConfigParser parser;
    SNodeEnvironment environment;
    if (int refused = StartupSettings::Load(parser, environment, argc, argv)) return refused;
    g_ApiServerAddress = environment.host;

    bool linkPrinted = false;
    if (parser.registrationMode)
        std::fputs("Registering configuration (may take up some time)...\n", stdout);
    else if (parser.isServer)
        linkPrinted = PrintServerLink(parser);
    std::fflush(stdout);

    RaiseOpenFileLimit();
    BrenxHaveQuit = false;
    std::thread(waitForCloseBySignal).detach();
    struct sigaction oldInt {
    }, oldUsr1{};
    InstallSignalHandlers(oldInt, oldUsr1);

    CEngineWrapper* facade = CEngineWrapper::GetInstance();
    auto auth = CEngineWrapper::MakeAuth(parser.serverName, parser.password, parser.passwordHash,
                                         parser.dataId, parser.dataKey, parser.hashRecordId,
                                         parser.isServer);
    // A server carries its clients' queries to the VPN DNS address on to this server.
    facade->SetDnsServer(environment.dnsServer);
    facade->SetCaptureDirectory(environment.captureDir);
    facade->Start(g_ApiServerAddress, parser.isServer, parser.isServer, parser.GetNodeName(), auth,
                  parser.instanceKey, parser.logLevel, parser.registrationMode);
    StartLogPrinter(parser, linkPrinted);
    // A registration run decides on its own engine, which a stop lets the facade drop at once:
    // the first exchange may end after that, and what it brought must still be seen.
    auto registering =
        parser.registrationMode ? facade->GetEngine() : SharedPtr::CSharedPtr<CTrafficProcessor>();

    int lastStatus = 0;
    int countdown = kIdlePollsBeforeExit;
    while (true) {
        auto engine = facade->GetEngine();
        std::shared_ptr<CTrafficProcessor::StatusInfo> status;
        if (engine) status = engine->getStatusInfoCopy();
        if (status) {
            auto current = static_cast<CTrafficProcessor::StatusInfo::ConnectionStatus>(
                status->connectionStatus);
            facade->PrintStatusToLog(current);
            if (current != lastStatus) {
                if (current == CTrafficProcessor::StatusInfo::Error && !g_stopLogs)
                    ConsoleLog::WriteLine(stderr, 'E', std::string_view(status->statusText));
                lastStatus = current;
            }
        }
        if (registering && registering->IsInitialRequestDone()) {
            // Without a registration (a stop ended the first exchanges) there is nothing to save
            // and nothing to start: the run ends as any stopped one does.
            if (registering->IsRegistered()) {
                const auto record = registering->getOwnPeerRecord();
                const SharedPtr::CWeakPtr<CTrafficProcessor> stopping(registering);
                registering.reset();
                engine.reset();
                return FinishRegistration(parser, record, stopping, oldInt, oldUsr1, argv);
            }
            registering.reset();
        }
        int state = facade->GetEngineState();
        engine.reset();
        SleepMs(100);
        status.reset();
        if (state == 0) {
            if (countdown == 1) {
                SleepMs(1000);
                return 0;
            }
            --countdown;
        }
    }
}
