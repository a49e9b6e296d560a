// Capture files: the packets the engine handles, written for common packet analysers by the one
// writer the engine holds. Nothing in the engine opens the first file; a front end switches the
// capture on and off here.

#include "CTrafficProcessor.h"
#include "EngineLogTags.h"

namespace {

std::string OpenError(const CPcapWriter& pcap) {
    return "capture file cannot be opened: " + pcap.FileName(0) + " error=" + pcap.Error();
}

}  // namespace

bool CTrafficProcessor::startCapture(const std::string& directory, std::string& error) {
    bool opened = false;
    bool ran = runOnLoop([&] {
        // A file refused at a rotation ends the capture as one refused at the start would have
        // kept it from starting, and says so once: nothing is written after it.
        mPcap.OnStop(
            [this] { CLogEvent(mLog, CLogEvent::kError, kCaptureTag) << OpenError(mPcap); });
        opened = mPcap.Open(directory);
        if (!opened) error = OpenError(mPcap);
    });
    if (!ran) {
        error = "capture cannot be started: the engine's event loop is gone";
        return false;
    }
    if (!opened) return false;
    CLogEvent(mLog, CLogEvent::kNormal, kCaptureTag)
        << "Capturing packets into " << directory << "/VPN.0.pcap";
    return true;
}

void CTrafficProcessor::stopCapture() {
    runOnLoop([this] { mPcap.Close(); });
}

bool CTrafficProcessor::writePcapHeader() { return mPcap.WriteHeader(); }

bool CTrafficProcessor::writeToPcapFile(const void* data, size_t length) {
    return mPcap.WriteToFile(data, length);
}

void CTrafficProcessor::rotatePcapFile() { mPcap.Rotate(); }
