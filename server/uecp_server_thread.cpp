#include "server/uecp_server_thread.h"

#include <string>

#include "platform/event_sink.h"
#include "server/message_set.h"
#include "uecp/frame_encoding.h"
#include "uecp/frame_format.h"

namespace {

constexpr uint32_t kEventPortFailed = 0xC0000211;
constexpr uint32_t kEventListening = 0x40000212;
constexpr uint32_t kEventDeviceOpened = 0x40000213;
constexpr uint32_t kEventClientConnected = 0x40000216;
constexpr uint32_t kEventClientClosed = 0x40000217;
constexpr uint32_t kEventDeviceClosed = 0x40000218;
constexpr uint32_t kEventPortClosed = 0x40000219;

constexpr uint32_t kStatusIntervalMs = 1000;
constexpr int kReceivePiece = 256;

}  // namespace

UecpServerThread::UecpServerThread(Clock& c, Receiver& receiver)
    : TcpServerThread(c), device(receiver), frameBuffer(std::make_unique<AutoFrameBuffer>(this)) {
    device.SetAppendEvent(&queueEvent);
}

UecpServerThread::~UecpServerThread() {
    // The connection runs on members that go away before the base's Stop.
    Stop();
    device.CloseReceiver();
    device.SetAppendEvent(nullptr);
}

void UecpServerThread::Start(uint16_t newPort, platform::EventLog* log) {
    // The thread reads eventLog; change it only while no thread runs.
    TcpServerThread::Stop();
    eventLog = log;
    TcpServerThread::Start(newPort);
}

void UecpServerThread::Report(uint16_t type, uint32_t eventId) {
    if (eventLog != nullptr) eventLog->Report(type, eventId);
}

void UecpServerThread::ReportPort(uint16_t type, uint32_t eventId) {
    if (eventLog != nullptr) eventLog->Report(type, eventId, std::to_string(static_cast<unsigned>(GetPort())));
}

void UecpServerThread::OnError() {
    if (portFailureReported) return;
    portFailureReported = true;
    ReportPort(platform::kEventTypeError, kEventPortFailed);
}

void UecpServerThread::OnListening() {
    portFailureReported = false;
    ReportPort(platform::kEventTypeInformation, kEventListening);
    if (liveStatus) {
        liveStatus->SetPort(ListeningPort());
        liveStatus->SetClient("");
        liveStatus->Publish(clock.TickCount());
    }
}

// A change held back by the once-a-second limit still goes out while no
// client is there; with nothing held back the wait has no limit.
int UecpServerThread::ListenWaitMs() { return liveStatus ? liveStatus->PendingMs(clock.TickCount()) : -1; }

void UecpServerThread::OnListenWait() {
    if (liveStatus) liveStatus->Publish(clock.TickCount());
}

void UecpServerThread::ShowReceiver() {
    if (liveStatus) liveStatus->SetReceiver(device.IsOpen() ? device.OpenPath() : std::string());
}

void UecpServerThread::ReportDeviceOpened() {
    if (device.IsOpen()) Report(platform::kEventTypeInformation, kEventDeviceOpened);
}

void UecpServerThread::OnDeviceArrived(const std::string& path) {
    {
        MutexLock step(deviceSteps);
        if (!serving || !IsClientConnected()) return;
        // A reader that ended on an I/O error left a device that only looks
        // open (its removal went unseen): close it so that this arrival
        // opens the receiver again.
        device.CloseIfReaderLost();
        if (!device.IsOpen()) {
            // A removal's Close detached the queues: attach them again so the
            // reopened device's reader feeds this connection.
            device.AttachQueues(&groupQueue, &statusQueue);
            if (device.Open(path)) {
                reopened.store(true, std::memory_order_release);
                queueEvent.Set();
            }
            ShowReceiver();
        }
    }
    ReportDeviceOpened();
}

void UecpServerThread::OnDevicesLost() {
    {
        MutexLock step(deviceSteps);
        device.CloseIfReaderLost();
    }
    // An empty path opens the first matching interface, if any.
    OnDeviceArrived(std::string());
}

void UecpServerThread::OnThreadFailed(uint32_t exitCode, const std::string& text) {
    {
        MutexLock step(deviceSteps);
        serving = false;
        device.CloseReceiver();
    }
    if (failureHandler) failureHandler(exitCode, text);
}

void UecpServerThread::OnDeviceRemoved(const std::string& path) {
    MutexLock step(deviceSteps);
    device.CloseIfPath(path);
    ShowReceiver();
}

void UecpServerThread::WrapFrame(const char* message, int length, unsigned char* out, int* outLength) {
    BuildFrame(sequenceCounter, message, length, out, outLength);
}

bool UecpServerThread::SendMessage(const unsigned char* message, int length) {
    unsigned char frame[uecp::kMaxStuffedFrameLength];
    int frameLength = 0;
    WrapFrame(reinterpret_cast<const char*>(message), length, frame, &frameLength);
    return Send(reinterpret_cast<const char*>(frame), frameLength);
}

bool UecpServerThread::SendAcknowledgement(unsigned char responseCode, unsigned char sequence) {
    unsigned char m[msgset::kAcknowledgementLength];
    return SendMessage(m, msgset::BuildAcknowledgement(responseCode, sequence, m));
}

bool UecpServerThread::SendReply55() {
    unsigned char m[msgset::kReply55Length];
    return SendMessage(m, msgset::BuildReply55(m));
}

bool UecpServerThread::SendReply60() {
    unsigned char m[msgset::kReply60Length];
    return SendMessage(m, msgset::BuildReply60(device.GetReport3Word(), lastStatusByte, m));
}

bool UecpServerThread::TakeFront(listCS<ByteBuffer>& queue, ByteBuffer& record) {
    std::lock_guard<listCS<ByteBuffer>> hold(queue);
    if (queue.empty()) return false;
    record = queue.front();
    queue.pop_front();
    return true;
}

void UecpServerThread::TakeSome(listCS<ByteBuffer>& queue, std::list<ByteBuffer>& taken, size_t most) {
    std::lock_guard<listCS<ByteBuffer>> hold(queue);
    auto end = queue.begin();
    for (size_t n = 0; n < most && end != queue.end(); ++n) ++end;
    taken.splice(taken.end(), queue, queue.begin(), end);
}

void UecpServerThread::DrainGroups() {
    // What waits leaves the queue in steps of many records under one hold of
    // its lock, and the loop runs until the queue is empty, so the reader's
    // next record finds it empty and signals again. The frames go out in
    // writes of at most kSendBatchBytes: a burst costs few calls and a lone
    // group is sent at once. A step is bounded so that a stalled client
    // holds few records beyond the queue's own bound.
    for (;;) {
        std::list<ByteBuffer> taken;
        TakeSome(groupQueue, taken, kTakeRecords);
        if (taken.empty()) return;
        unsigned char batch[kSendBatchBytes];
        int used = 0;
        for (const ByteBuffer& record : taken) {
            // A stop is looked at between messages: the backlog may be long,
            // and a slow reader can keep every write just inside its time-out.
            if (endConnection || IsStopping()) return;
            // Byte 8 of a group record holds the four blocks' error fields.
            if (liveStatus && record.GetSize() > 8)
                liveStatus->CountGroup(reinterpret_cast<const unsigned char*>(record.GetData())[8] != 0,
                                       clock.TickCount());
            unsigned char m[msgset::kMaxMessageLength];
            const int n = msgset::BuildGroup(reinterpret_cast<const unsigned char*>(record.GetData()),
                                             record.GetSize(), optionWord, lastPi, m);
            if (n <= 0) continue;
            if (used + uecp::kMaxStuffedFrameLength > kSendBatchBytes) {
                if (!Send(reinterpret_cast<const char*>(batch), used)) {
                    endConnection = true;
                    return;
                }
                used = 0;
                if (IsStopping()) return;
            }
            int frameLength = 0;
            WrapFrame(reinterpret_cast<const char*>(m), n, batch + used, &frameLength);
            used += frameLength;
        }
        if (used > 0 && !endConnection && !IsStopping() && !Send(reinterpret_cast<const char*>(batch), used)) {
            endConnection = true;
            return;
        }
        device.Recycle(taken);
    }
}

void UecpServerThread::DrainStatus() {
    ByteBuffer record;
    while (!endConnection && !IsStopping() && TakeFront(statusQueue, record)) {
        const uint32_t now = clock.TickCount();
        const bool passes = now > static_cast<uint32_t>(lastStatusTick + kStatusIntervalMs) || now < lastStatusTick;
        if (!passes || record.GetSize() < msgset::kStatusRecordLength) continue;
        lastStatusTick = now;
        const auto* s = reinterpret_cast<const unsigned char*>(record.GetData());
        lastStatusByte = s[1];
        unsigned char m[msgset::kStatusLength];
        msgset::BuildStatus(s, lastPi, device.GetOptionWord(), m);
        if (!SendMessage(m, msgset::kStatusLength)) endConnection = true;
    }
}

void UecpServerThread::WatchDrops(bool connectionEnds) {
    const uint64_t dropped = device.DroppedRecords();
    if (dropped != droppedSeen) {
        droppedInBurst += dropped - droppedSeen;
        droppedSeen = dropped;
        if (!connectionEnds) return;  // the burst goes on
    }
    if (droppedInBurst == 0) return;
    if (eventLog != nullptr)
        eventLog->ReportText(platform::kEventTypeWarning,
                             std::to_string(droppedInBurst) +
                                 " receiver records dropped: the client did not take them as fast as they came "
                                 "and the queue of " +
                                 std::to_string(Receiver::kMaxQueuedRecords) + " was full");
    droppedInBurst = 0;
}

void UecpServerThread::OnConnect() {
    endConnection = false;
    droppedSeen = device.DroppedRecords();
    droppedInBurst = 0;
    Report(platform::kEventTypeInformation, kEventClientConnected);
    {
        MutexLock step(deviceSteps);
        serving = true;
        reopened.store(false, std::memory_order_relaxed);
        device.AttachQueues(&groupQueue, &statusQueue);
        if (device.IsPresent()) device.Open();
        ShowReceiver();
    }
    if (liveStatus) {
        liveStatus->SetClient(ClientAddress());
        liveStatus->Publish(clock.TickCount());
    }
    ReportDeviceOpened();
    sequenceCounter = 1;
    if (device.IsOpen()) {
        optionWord = device.GetOptionWord();
        unsigned char m[msgset::kOpeningLength];
        if (!SendMessage(m, msgset::BuildOpening(optionWord, m))) endConnection = true;
    }

    // A wake by the append event alone brings no client bytes: the receive
    // is left out then, one system call less per group at a station's pace.
    // A timed-out wait still looks, in case a platform missed a wake.
    unsigned woken = kWakeClient;
    while (!IsStopping() && !endConnection) {
        if ((woken & kWakeClient) != 0 || woken == kWakeNone) {
            char piece[kReceivePiece];
            int received = 0;
            if (!Receive(piece, sizeof piece, received))
                endConnection = true;
            else if (received > 0)
                frameBuffer->AddBytes(piece, received);
        }

        // A device reopened by a notification may carry another option word.
        if (reopened.exchange(false, std::memory_order_acq_rel) && device.IsOpen())
            optionWord = device.GetOptionWord();

        DrainGroups();
        DrainStatus();
        WatchDrops(false);
        if (!endConnection && ClientStalled()) endConnection = true;
        if (liveStatus) liveStatus->Publish(clock.TickCount());
        if (IsStopping() || endConnection) break;

        // Instead of a fixed pause: sleep until the client sends, the reader
        // appends a record, a notification reopens the device or a stop
        // comes. The signal is consumed before the next drain, so an append
        // racing with it is never missed.
        woken = WaitForWork(&queueEvent, kIdleWaitMs);
        if (woken & kWakeExtra) queueEvent.Acknowledge();
    }

    WatchDrops(true);
    Report(platform::kEventTypeInformation, kEventClientClosed);
    if (device.IsOpen()) Report(platform::kEventTypeInformation, kEventDeviceClosed);
    Report(platform::kEventTypeInformation, kEventPortClosed);

    MutexLock step(deviceSteps);
    serving = false;
    device.CloseReceiver();
    ShowReceiver();
}

void UecpServerThread::OnFrame(const char* frame, int length, AutoFrameBuffer*) {
    // The rest of a piece read before a send failed is neither carried out
    // nor answered: the connection is over.
    if (endConnection || !device.IsOpen()) return;
    const std::unique_ptr<FrameData> data(DecodeFrame(frame, length));
    const unsigned char sequence = data->sequence;

    // A frame that fails its checks is refused, never carried out: its bytes
    // may not be what the client sent.
    if (!data->crcOk || !data->lengthOk) {
        const unsigned char code = !data->crcOk ? msgset::kNakCrcError : msgset::kNakLengthError;
        if (!SendAcknowledgement(code, sequence)) endConnection = true;
        return;
    }

    const auto* m = reinterpret_cast<const unsigned char*>(data->GetData());
    const msgset::ClientCommand command = msgset::RecogniseClientMessage(m, data->GetSize());
    bool sent = true;
    switch (command.kind) {
        case msgset::CommandKind::WriteReport3:
            device.SetReport3Word(command.report3Word);
            sent = SendAcknowledgement(msgset::kAckOk, sequence);
            break;
        case msgset::CommandKind::WriteReports12And6:
            device.SetReport12Byte(command.report12Byte);
            device.SetReport6Flag(command.report6Flag);
            sent = SendAcknowledgement(msgset::kAckOk, sequence);
            break;
        case msgset::CommandKind::Request56:
            sent = SendAcknowledgement(msgset::kAckOk, sequence) && SendReply55();
            break;
        case msgset::CommandKind::Request60:
            sent = SendAcknowledgement(msgset::kAckOk, sequence) && SendReply60();
            break;
        case msgset::CommandKind::Other:
            sent = SendAcknowledgement(msgset::kAckOk, sequence);
            break;
    }
    if (!sent) endConnection = true;
}
