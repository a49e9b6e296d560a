#include "EngineWrapper.h"

#include <thread>

#include "CLogTransfer.h"
#include "LinuxVpn.h"
#include "PerfTimeStorage.h"
#include "TaskManagment/TaskProcessor.h"

namespace {

const char* StatusLine(int status, int mode) {
    switch (status) {
        case CTrafficProcessor::StatusInfo::Stopped:
            return mode == 1 ? "Client stopped" : mode == 2 ? "Server stopped" : "Work is stopped";
        case CTrafficProcessor::StatusInfo::Ready:
            return mode == 1 ? "Client ready" : mode == 2 ? "Server ready" : "Ready for work";
        case CTrafficProcessor::StatusInfo::Stopping:
            return "Stopping...";
        case CTrafficProcessor::StatusInfo::Initializing:
            return "Initialization started";
        default:
            return nullptr;
    }
}

}  // namespace

CEngineWrapper::CEngineWrapper() : mLogTransfer(std::make_shared<CLogTransfer>()) {}

CEngineWrapper* CEngineWrapper::GetInstance() {
    static CEngineWrapper instance;
    return &instance;
}

void CEngineWrapperCommon::PrintStatusToLog(
    CTrafficProcessor::StatusInfo::ConnectionStatus status) {
    auto* self = static_cast<CEngineWrapper*>(this);
    const char* text = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mFacadeMutex);
        if (status == self->mLastPrintedStatus || !self->mLogTransfer) return;
        self->mLastPrintedStatus = status;
        text = StatusLine(status, self->mMode);
    }
    if (text == nullptr) return;
    CLogEvent line(*self->mLogTransfer, -2);
    line.OutputMessage(CLogEvent::kNormal, text);
}

bool CEngineWrapper::Start(const std::string& apiServer, bool isServer, bool isServer2,
                           const std::string& nodeName, const CRelayConnector::CAuthData& auth,
                           const std::string& instanceKey, int logLevel, bool registrationMode) {
    CPerfTimeStorage::GetInstance().AddTimePoint("EW Start");
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        mEngineState = CTrafficProcessor::StatusInfo::Initializing;
        mStatusText.clear();
        mMode = 1 + (isServer ? 1 : 0);
    }
    PrintStatusToLog(CTrafficProcessor::StatusInfo::Initializing);

    auto vpn = std::make_shared<CLinuxVpn>(mLogTransfer);
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        mVpn = vpn;
    }
    // The engine owns the loop from here on; its stop sequence releases it.
    auto processor = TaskProcessor::CreateTaskProcessor(true);
    processor->Init(processor, 1, 1, false);
    auto engine = SharedPtr::make_shared<CTrafficProcessor>(
        CTrafficProcessor::this_is_private{}, mLogTransfer, processor, auth, instanceKey);
    processor.reset();
    engine->setSettings(false, false, logLevel, 0);
    std::string dnsServer, captureDirectory;
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        dnsServer = mDnsServer;
        captureDirectory = mCaptureDirectory;
    }
    if (!dnsServer.empty()) engine->setDnsServer(dnsServer.c_str(), nullptr);
    // The folder was checked before the start; should the file still fail, the node runs on
    // without a capture rather than not at all.
    std::string captureError;
    if (!captureDirectory.empty() && !engine->startCapture(captureDirectory, captureError))
        CLogEvent(*mLogTransfer, CLogEvent::kError, -2) << captureError;
    bool started =
        engine->startVPN(apiServer, nodeName, isServer, isServer2, vpn, ".", registrationMode);
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    mEngine = engine;
    return started;
}

void CEngineWrapper::SetDnsServer(const std::string& server) {
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    mDnsServer = server;
}

void CEngineWrapper::SetCaptureDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    mCaptureDirectory = directory;
}

bool CEngineWrapper::Stop() {
    std::shared_ptr<CLinuxVpn> vpn;
    SharedPtr::CSharedPtr<CTrafficProcessor> engine;
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        vpn = mVpn;
        engine = mEngine;
    }
    if (vpn) vpn->SetHaveQuit();
    if (engine) engine->stopVPN(0, "");
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        mEngineState = CTrafficProcessor::StatusInfo::Stopping;
        mStatusText.clear();
    }
    PrintStatusToLog(CTrafficProcessor::StatusInfo::Stopping);
    std::thread([this] { Teardown(); }).detach();
    return true;
}

void CEngineWrapper::Teardown() {
    std::shared_ptr<CLinuxVpn> vpn;
    SharedPtr::CSharedPtr<CTrafficProcessor> engine;
    {
        // Taken out under the lock, released outside it: the engine's destructor may log.
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        vpn = std::move(mVpn);
        engine = std::move(mEngine);
        mVpn.reset();
        mEngine.reset();
    }
    vpn.reset();
    engine.reset();
    {
        std::lock_guard<std::mutex> lock(mFacadeMutex);
        mEngineState = CTrafficProcessor::StatusInfo::Stopped;
        mStatusText.clear();
    }
    PrintStatusToLog(CTrafficProcessor::StatusInfo::Stopped);
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    mMode = 0;
}

CRelayConnector::CAuthData CEngineWrapper::MakeAuth(
    const std::string& serverName, const std::string& password, const std::string& passwordHash,
    const std::string& dataId, const std::string& dataKey, const std::string& hashRecordId,
    bool isServer) {
    if (!passwordHash.empty())
        return CRelayConnector::CAuthData::CreateWithNetAndPinHash(
            serverName, CRelayConnector::DecodeB64(passwordHash.data(), passwordHash.size()),
            isServer, dataKey, hashRecordId);
    CRelayConnector::CAuthData auth;
    auth.saltSrp = hashRecordId;
    if (!password.empty()) {
        auth.kind = CRelayConnector::kLoginPassword;
        auth.networkName = serverName;
        auth.password = password;
        auth.isServer = isServer;
        if (isServer) auth.dataKey = dataKey;
        return auth;
    }
    auth.kind = CRelayConnector::kLoginServerLink;
    auth.dataId = dataId;
    auth.dataKey = dataKey;
    auth.isServer = false;
    return auth;
}

SharedPtr::CSharedPtr<CTrafficProcessor> CEngineWrapper::GetEngine() {
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    return mEngine;
}

int CEngineWrapper::GetEngineState() {
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    return mEngineState;
}

int CEngineWrapper::GetMode() {
    std::lock_guard<std::mutex> lock(mFacadeMutex);
    return mMode;
}
