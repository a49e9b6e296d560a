#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CRelayConnector.h"
#include "CTrafficProcessor.h"
#include "TaskManagment/SharedPtr.h"

class CLinuxVpn;
class CLogTransfer;

// Logs each change of the engine's connection status as one line.
class CEngineWrapperCommon {
public:
    void PrintStatusToLog(CTrafficProcessor::StatusInfo::ConnectionStatus status);

protected:
    CEngineWrapperCommon() = default;
};

// The one process-wide object between the program and the engine: owns the log transfer, the
// running engine and its TUN device, starts and stops them and keeps a small state of its own
// (3 starting, 2 stopping, 0 stopped: the engine's status numbers).
class CEngineWrapper : public CEngineWrapperCommon {
public:
    static CEngineWrapper* GetInstance();

    bool Start(const std::string& apiServer, bool isServer, bool isServer2,
               const std::string& nodeName, const CRelayConnector::CAuthData& auth,
               const std::string& instanceKey, int logLevel, bool registrationMode);
    bool Stop();
    // The DNS server (an address text) that the next started engine hands queries to; empty
    // when none is known.
    void SetDnsServer(const std::string& server);
    // The folder that the next started engine writes capture files to from its start on; empty:
    // no capture.
    void SetCaptureDirectory(const std::string& directory);

    static CRelayConnector::CAuthData MakeAuth(const std::string& serverName,
                                               const std::string& password,
                                               const std::string& passwordHash,
                                               const std::string& dataId,
                                               const std::string& dataKey,
                                               const std::string& hashRecordId, bool isServer);

    // Copies taken under the facade lock.
    SharedPtr::CSharedPtr<CTrafficProcessor> GetEngine();
    int GetEngineState();
    int GetMode();
    std::shared_ptr<CLogTransfer> GetLogTransfer() const { return mLogTransfer; }

private:
    friend class CEngineWrapperCommon;
    CEngineWrapper();
    void Teardown();

    std::shared_ptr<CLogTransfer> mLogTransfer;
    SharedPtr::CSharedPtr<CTrafficProcessor> mEngine;
    int mEngineState = 0;
    int mMode = 0;
    std::string mStatusText;
    std::string mDnsServer;
    std::string mCaptureDirectory;
    int mLastPrintedStatus = 0;
    std::shared_ptr<CLinuxVpn> mVpn;
    std::mutex mFacadeMutex;
};
