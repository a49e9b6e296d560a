#include "TcpTransfer.h"

#include <sstream>

#include "fixtures/netns/NsProcess.h"
#include "fixtures/netns/WaitUntil.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = INTEROP_TCP_TRANSFER_SCRIPT;
// Limits against a stalled tunnel only; a healthy transfer takes a small part of them even in
// the sanitizer build.
constexpr auto kListenLimit = 30s;
constexpr auto kTransferLimit = 300s;
constexpr auto kReceiverExitLimit = 60s;
constexpr uint64_t kSeed = 20261216;

// The last "bytes=" line of a transfer end's output.
std::string SummaryLine(const std::string& output) {
    size_t at = output.rfind("bytes=");
    if (at == std::string::npos) return "";
    size_t end = output.find('\n', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TcpTransferResult TransferTcp(const brenx_test::NetNs& sender, const brenx_test::NetNs& receiver,
                              const std::string& receiverAddress, uint16_t port, uint64_t bytes) {
    TcpTransferResult result;
    auto listener = brenx_test::NsProcess::Start(
        receiver, {kPython, kScript, "receive", receiverAddress, std::to_string(port)},
        &result.error);
    if (!listener) return result;
    if (!brenx_test::WaitUntil(
            [&] { return listener->Output().find("listening") != std::string::npos; },
            kListenLimit)) {
        result.error = "receiver did not listen: " + listener->Output();
        return result;
    }
    brenx_test::CommandResult sent =
        sender.Run({kPython, kScript, "send", receiverAddress, std::to_string(port),
                    std::to_string(bytes), std::to_string(kSeed)},
                   kTransferLimit);
    result.sent = SummaryLine(sent.output);
    if (!sent.Succeeded()) {
        result.error = "sender: " + sent.Describe() + "; receiver: " + listener->Output();
        return result;
    }
    if (!listener->WaitForExit(kReceiverExitLimit)) {
        result.error = "receiver did not finish: " + listener->Output();
        return result;
    }
    result.received = SummaryLine(listener->Output());
    result.completed = true;
    return result;
}

}  // namespace interop
