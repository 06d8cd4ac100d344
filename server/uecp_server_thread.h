#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "device/receiver.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/list_cs.h"
#include "platform/mutex.h"
#include "server/live_status.h"
#include "server/tcp_server_thread.h"
#include "uecp/byte_buffer.h"
#include "uecp/frame_reader.h"

// The group port: serves one client at a time with the Orvel receiver's RDS
// groups and status, carries out the client's commands on the device and
// acknowledges every frame it can check.
//
// Owns the device, the two record queues the device's reader fills, the
// frame assembler and the sequence counter. Built once with the platform
// pieces it needs; Start/Stop run and end the server thread; the service's
// device notifications come in through OnDeviceArrived/OnDeviceRemoved from
// any other thread.
class UecpServerThread : public TcpServerThread, public FrameReader {
public:
    // The receiver is not owned and must outlive the object.
    UecpServerThread(Clock& clock, Receiver& receiver);
    ~UecpServerThread() override;

    // eventLog may be null (no events); it is not owned and must outlive Stop.
    void Start(uint16_t port, platform::EventLog* eventLog);
    // Where the port, client, receiver and group figures go (null: nowhere);
    // not owned, set before Start, must outlive Stop.
    void SetLiveStatus(LiveStatus* status) { liveStatus = status; }
    using TcpServerThread::Stop;

    // A HID interface appeared: while a client is served, open the device on
    // it when the device is closed, with its reader feeding the queues.
    void OnDeviceArrived(const std::string& path) EXCLUDES(deviceSteps);
    // A HID interface went away: close the device if it is the device's own.
    void OnDeviceRemoved(const std::string& path) EXCLUDES(deviceSteps);
    // Device events were lost: close a device whose reader ended on an I/O
    // error (its removal may be among them) and, while a client is served,
    // open the receiver if it is there.
    void OnDevicesLost() EXCLUDES(deviceSteps);
    // Called on the server thread when it ends on an unexpected exception,
    // with the exit code and text to stop the service with.
    void SetFailureHandler(std::function<void(uint32_t, const std::string&)> handler) {
        failureHandler = std::move(handler);
    }
    // Event 0x40000213 when the device is open.
    void ReportDeviceOpened();

    // A listening socket could not be set up. Written to the event log once
    // per run of failures, not once per retry.
    void OnError() override;
    void OnListening() override;
    int ListenWaitMs() override;
    void OnListenWait() override;

    // Frames one message with the next sequence counter; out holds at least
    // uecp::kMaxStuffedFrameLength bytes.
    void WrapFrame(const char* message, int length, unsigned char* out, int* outLength);

    // How long a connection with nothing to do waits before it looks again
    // anyway. Every real source of work wakes it sooner.
    static constexpr int kIdleWaitMs = 1000;

protected:
    void OnConnect() override EXCLUDES(deviceSteps);
    void OnThreadFailed(uint32_t exitCode, const std::string& text) override EXCLUDES(deviceSteps);
    void OnFrame(const char* frame, int length, AutoFrameBuffer* source) override;

private:
    void Report(uint16_t type, uint32_t eventId);
    void ReportPort(uint16_t type, uint32_t eventId);
    // Send one message in its own frame; false when the send failed.
    bool SendMessage(const unsigned char* message, int length);
    bool SendAcknowledgement(unsigned char responseCode, unsigned char sequence);
    bool SendReply55();
    bool SendReply60();
    void DrainGroups();
    void DrainStatus();
    // Writes one warning per burst of records the device's reader had to
    // drop: when a pass sees no new ones, or when the connection ends.
    void WatchDrops(bool connectionEnds);
    static bool TakeFront(listCS<ByteBuffer>& queue, ByteBuffer& record);
    // Moves up to `most` records from the front of queue to the end of
    // taken, in one hold of its lock.
    static void TakeSome(listCS<ByteBuffer>& queue, std::list<ByteBuffer>& taken, size_t most);
    // The most records one step of DrainGroups takes.
    static constexpr size_t kTakeRecords = 512;
    // The most one write of queued group frames carries.
    static constexpr int kSendBatchBytes = 16 * 1024;
    // The receiver as the live status shows it.
    void ShowReceiver() REQUIRES(deviceSteps);

    // Declared before the device: the device's reader signals it.
    Event queueEvent{false};
    Receiver& device;
    listCS<ByteBuffer> groupQueue;
    listCS<ByteBuffer> statusQueue;

    uint32_t optionWord = 0;
    uint32_t lastStatusTick = 0;
    unsigned char sequenceCounter = 1;
    uint16_t lastPi = 0;
    unsigned char lastStatusByte = 0;
    bool endConnection = false;
    uint64_t droppedSeen = 0;
    uint64_t droppedInBurst = 0;
    platform::EventLog* eventLog = nullptr;
    LiveStatus* liveStatus = nullptr;
    bool portFailureReported = false;
    std::function<void(uint32_t, const std::string&)> failureHandler;

    // Makes the device's compound steps (attach and open, close at the end
    // of a connection, the notifications' test and act) take turns between
    // the server thread and the notification thread.
    Mutex deviceSteps;
    // True from the start of a connection's greeting until just before its
    // device is closed.
    bool serving GUARDED_BY(deviceSteps) = false;
    // Set when a notification opened the device during a connection, so
    // that the server thread reads the option word again.
    std::atomic<bool> reopened{false};

    std::unique_ptr<AutoFrameBuffer> frameBuffer;
};
