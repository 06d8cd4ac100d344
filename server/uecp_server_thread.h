#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/receiver.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/list_cs.h"
#include "platform/mutex.h"
#include "server/control_network.h"
#include "server/live_status.h"
#include "server/shared_stream.h"
#include "server/tcp_server_thread.h"
#include "uecp/byte_buffer.h"
#include "uecp/frame_decoding.h"

// The group port: serves its clients with the receiver's RDS groups and
// status, carries out the controlling client's commands on the receiver and
// acknowledges every frame it can check.
//
// Each group and status record becomes a message once, kept in a shared
// stream; each client has its own position in it and its own sequence
// counter, applied when the message is framed for it. The receiver is open
// while at least one client is connected or, when something else watches
// its groups (the alarms), from the start to the stop, its records taken
// into the stream with no client there. One client controls: by default
// the longest connected (of those in the control network, when one is
// set); the others are listeners, whose device writes are acknowledged
// with kNakNotController and not carried out.
//
// Built once with the receiver (not owned); Start/Stop run and end the
// server thread; the service's device notifications come in through
// OnDeviceArrived/OnDeviceRemoved from any other thread.
class UecpServerThread : public TcpServerThread, public FrameSink {
public:
    // The receiver is not owned and must outlive the object.
    UecpServerThread(Clock& clock, Receiver& receiver);
    ~UecpServerThread() override;

    // eventLog may be null (no events); it is not owned and must outlive Stop.
    void Start(uint16_t port, platform::EventLog* eventLog);
    // Where the port, client, receiver and group figures go (null: nowhere);
    // not owned, set before Start, must outlive Stop.
    void SetLiveStatus(LiveStatus* status) { liveStatus = status; }
    // Only clients from this network may control the receiver (see
    // ControlNetwork); "" lets any client. Taken by the next Start; false
    // for text that is neither, which leaves the setting as it was.
    bool SetControlNetwork(const std::string& text);
    // Keep the receiver open and read from the start to the stop, client or
    // none, instead of from the first client's arrival to the last one's
    // leaving. Set before Start.
    void SetReadWithoutClients(bool on) { readWithoutClients = on; }
    using TcpServerThread::Stop;

    // A HID interface appeared: while the receiver is to be read, open the device on
    // it when the device is closed, with its reader feeding the queues.
    void OnDeviceArrived(const std::string& path) EXCLUDES(deviceSteps);
    // A HID interface went away: close the device if it is the device's own.
    void OnDeviceRemoved(const std::string& path) EXCLUDES(deviceSteps);
    // Device events were lost: close a device whose reader ended on an I/O
    // error (its removal may be among them) and, while the receiver is to be
    // read, open it if it is there.
    void OnDevicesLost() EXCLUDES(deviceSteps);
    // Called on the server thread when it ends on an unexpected exception,
    // with the failure to stop the service with (its reported code the exit
    // code, its message the event's text).
    void SetFailureHandler(std::function<void(const platform::Status&)> handler) {
        failureHandler = std::move(handler);
    }
    // Event 0x40000213 when the device is open.
    void ReportDeviceOpened();

    // Messages a client may fall behind the newest before it is dropped:
    // as many as the receiver's own queue holds, so that one client is
    // given the room it had when it read that queue itself.
    static constexpr size_t kBacklogMessages = Receiver::kMaxQueuedRecords;

    // A listening socket could not be set up. Written to the event log once
    // per run of failures, not once per retry.
    void OnError() override;
    void OnListening() override;
    // Reading with no client, the records are taken while the port is
    // retried, as in a pass.
    void OnRetryPause() override;

protected:
    void Run() override;
    void OnClientConnected(ClientConnection& client) override EXCLUDES(deviceSteps);
    void OnClientBytes(ClientConnection& client, const char* data, size_t length) override;
    void OnClientClosed(ClientConnection& client) override EXCLUDES(deviceSteps);
    void OnTurnedAway(const std::string& address) override;
    void OnPass(unsigned woken) override;
    bool HasBacklog(const ClientConnection& client) const override;
    Event* ExtraEvent() override { return queueEvent.get(); }
    int WaitLimitMs() override;
    void OnThreadFailed(const platform::Status& why) override EXCLUDES(deviceSteps);
    void OnFrame(const char* frame, int length, AutoFrameBuffer* source) override;

private:
    // One client's place in the stream.
    struct Member {
        explicit Member(ClientConnection& c, FrameSink* sink) : connection(&c), frames(sink) {}
        ClientConnection* connection;
        AutoFrameBuffer frames;
        uint64_t next = 0;                  // the next stream message it gets
        unsigned char sequenceCounter = 1;  // of its next frame
    };
    Member* Find(const ClientConnection& client) const;
    Member* FindByFrames(const AutoFrameBuffer* frames) const;

    void Report(uint16_t type, uint32_t eventId);
    void Report(uint16_t type, uint32_t eventId, const std::string& text);
    void ReportPort(uint16_t type, uint32_t eventId);
    // Frames one message for the member with its next sequence counter and
    // queues it.
    void SendMessage(Member& member, const unsigned char* message, int length);
    void SendAcknowledgement(Member& member, unsigned char responseCode, unsigned char sequence);
    void DrainGroups();
    void DrainStatus();
    // Attaches the queues and opens the receiver when it is there, reading
    // its option word; the start of serving.
    void OpenForServing() EXCLUDES(deviceSteps);
    // Closes the receiver at the end of serving, with its event.
    void CloseAfterServing() EXCLUDES(deviceSteps);
    // Frames the member's share of the stream, up to a batch beyond what
    // its socket has not taken yet; ends a member that fell past its
    // backlog.
    void Fill(Member& member);
    // Writes one warning per burst of records the device's reader had to
    // drop: when a pass sees no new ones, or when the last client leaves.
    void WatchDrops(bool connectionEnds);
    // The longest-connected client that may control, or null.
    ClientConnection* ChooseController() const;
    // Sets the controller to ChooseController(); with handOver (the
    // controller left), an event naming the new one.
    void PassControl(bool handOver);
    void ShowClients();
    static void TakeSome(listCS<ByteBuffer>& queue, std::list<ByteBuffer>& taken, size_t most);
    static bool TakeFront(listCS<ByteBuffer>& queue, ByteBuffer& record);
    // The most records one step of DrainGroups takes.
    static constexpr size_t kTakeRecords = 512;
    // A member's frames are queued until this many bytes wait for its socket.
    static constexpr size_t kSendBatchBytes = 16 * 1024;
    // The receiver as the live status shows it.
    void ShowReceiver() REQUIRES(deviceSteps);

    // The device's reader signals it. Made by the first Start and kept; the
    // device holds it from then until the destructor.
    std::unique_ptr<Event> queueEvent;
    Receiver& device;
    listCS<ByteBuffer> groupQueue;
    listCS<ByteBuffer> statusQueue;

    SharedStream stream{kBacklogMessages};
    std::vector<std::unique_ptr<Member>> members;  // in the order they connected
    ClientConnection* controller = nullptr;
    std::optional<ControlNetwork> controlNetwork;
    Member* current = nullptr;  // the member whose bytes are being read

    uint32_t optionWord = 0;
    uint32_t lastStatusTick = 0;
    uint16_t lastPi = 0;
    unsigned char lastStatusByte = 0;
    uint64_t droppedSeen = 0;
    uint64_t droppedInBurst = 0;
    platform::EventLog* eventLog = nullptr;
    LiveStatus* liveStatus = nullptr;
    bool portFailureReported = false;
    bool listening = false;
    bool readWithoutClients = false;
    std::function<void(const platform::Status&)> failureHandler;

    // Makes the device's compound steps (attach and open, close when the
    // last client leaves, the notifications' test and act) take turns
    // between the server thread and the notification thread.
    Mutex deviceSteps;
    // True from the first client's greeting (or, reading without clients,
    // from the start) until just before the device is closed after the last
    // one (or at the stop).
    bool serving GUARDED_BY(deviceSteps) = false;
    // Set when a notification opened the device while clients are served,
    // so that the server thread reads the option word again.
    std::atomic<bool> reopened{false};
};
