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
constexpr uint32_t kEventTurnedAway = 0x8000021A;
constexpr uint32_t kEventControlPassed = 0x4000021B;

constexpr uint32_t kStatusIntervalMs = 1000;

}  // namespace

UecpServerThread::UecpServerThread(Clock& c, Receiver& receiver)
    : TcpServerThread(c), device(receiver) {}

UecpServerThread::~UecpServerThread() {
    // The connections run on members that go away before the base's Stop.
    Stop();
    device.CloseReceiver();
    device.SetAppendEvent(nullptr);
}

void UecpServerThread::Start(uint16_t newPort, platform::EventLog* log) {
    // The thread reads eventLog; change it only while no thread runs.
    TcpServerThread::Stop();
    eventLog = log;
    if (!queueEvent) {
        const platform::Status made = Event::Create(false, queueEvent);
        if (!made) {
            FailStart(made);
            return;
        }
        device.SetAppendEvent(queueEvent.get());
    }
    TcpServerThread::Start(newPort);
}

bool UecpServerThread::SetControlNetwork(const std::string& text) {
    if (text.empty()) {
        controlNetwork.reset();
        return true;
    }
    ControlNetwork parsed;
    if (!ControlNetwork::Parse(text, parsed)) return false;
    controlNetwork = parsed;
    return true;
}

void UecpServerThread::Report(uint16_t type, uint32_t eventId) {
    if (eventLog != nullptr) eventLog->Report(type, eventId);
}

void UecpServerThread::Report(uint16_t type, uint32_t eventId, const std::string& text) {
    if (eventLog != nullptr) eventLog->Report(type, eventId, text);
}

void UecpServerThread::ReportPort(uint16_t type, uint32_t eventId) {
    Report(type, eventId, std::to_string(static_cast<unsigned>(GetPort())));
}

void UecpServerThread::Run() {
    listening = false;
    if (readWithoutClients) OpenForServing();
    TcpServerThread::Run();
    if (readWithoutClients) CloseAfterServing();
    // The port stays open from the first client to the stop: it closes once.
    if (listening) Report(platform::kEventTypeInformation, kEventPortClosed);
    listening = false;
}

void UecpServerThread::OnError() {
    if (portFailureReported) return;
    portFailureReported = true;
    ReportPort(platform::kEventTypeError, kEventPortFailed);
}

void UecpServerThread::OnRetryPause() {
    if (!readWithoutClients) return;
    if (reopened.exchange(false, std::memory_order_acq_rel) && device.IsOpen()) optionWord = device.GetOptionWord();
    DrainGroups();
    DrainStatus();
    WatchDrops(false);
}

void UecpServerThread::OnListening() {
    portFailureReported = false;
    listening = true;
    ReportPort(platform::kEventTypeInformation, kEventListening);
    if (liveStatus) {
        liveStatus->SetPort(ListeningPort());
        liveStatus->SetClient("");
        liveStatus->Publish(clock.TickCount());
    }
}

// A change held back by the once-a-second limit still goes out while no
// client is there; with nothing held back the wait has no limit.
int UecpServerThread::WaitLimitMs() { return liveStatus ? liveStatus->PendingMs(clock.TickCount()) : -1; }

void UecpServerThread::ShowReceiver() {
    if (liveStatus) liveStatus->SetReceiver(device.OpenPath());
}

void UecpServerThread::ShowClients() {
    if (!liveStatus) return;
    liveStatus->SetClients(members.size(), controller != nullptr ? controller->Address() : std::string());
    liveStatus->Publish(clock.TickCount());
}

void UecpServerThread::ReportDeviceOpened() {
    if (device.IsOpen()) Report(platform::kEventTypeInformation, kEventDeviceOpened);
}

void UecpServerThread::OnDeviceArrived(const std::string& path) {
    // Only an arrival that opened the device tells of it: another HID
    // interface coming while the receiver is read is no news.
    bool opened = false;
    {
        MutexLock step(deviceSteps);
        if (!serving || (!readWithoutClients && !IsClientConnected())) return;
        // A reader that ended on an I/O error left a device that only looks
        // open (its removal went unseen): close it so that this arrival
        // opens the receiver again.
        device.CloseIfReaderLost();
        if (!device.IsOpen()) {
            // A removal's Close detached the queues: attach them again so the
            // reopened device's reader feeds the clients.
            device.AttachQueues(&groupQueue, &statusQueue);
            if (device.Open(path)) {
                opened = true;
                reopened.store(true, std::memory_order_release);
                queueEvent->Set();  // serving: made by the start
            }
            ShowReceiver();
        }
    }
    if (opened) ReportDeviceOpened();
}

void UecpServerThread::OnDevicesLost() {
    {
        MutexLock step(deviceSteps);
        device.CloseIfReaderLost();
    }
    // An empty path opens the first matching interface, if any.
    OnDeviceArrived(std::string());
}

void UecpServerThread::OnThreadFailed(const platform::Status& why) {
    {
        MutexLock step(deviceSteps);
        serving = false;
        device.CloseReceiver();
    }
    if (failureHandler) failureHandler(why);
}

void UecpServerThread::OnDeviceRemoved(const std::string& path) {
    MutexLock step(deviceSteps);
    device.CloseIfPath(path);
    ShowReceiver();
}

UecpServerThread::Member* UecpServerThread::Find(const ClientConnection& client) const {
    for (const auto& m : members)
        if (m->connection == &client) return m.get();
    return nullptr;
}

UecpServerThread::Member* UecpServerThread::FindByFrames(const AutoFrameBuffer* frames) const {
    for (const auto& m : members)
        if (&m->frames == frames) return m.get();
    return nullptr;
}

void UecpServerThread::SendMessage(Member& member, const unsigned char* message, int length) {
    unsigned char frame[uecp::kMaxStuffedFrameLength];
    int frameLength = 0;
    BuildFrame(member.sequenceCounter, reinterpret_cast<const char*>(message), length, frame, &frameLength);
    member.connection->Queue(frame, static_cast<size_t>(frameLength));
}

void UecpServerThread::SendAcknowledgement(Member& member, unsigned char responseCode, unsigned char sequence) {
    unsigned char m[msgset::kAcknowledgementLength];
    SendMessage(member, m, msgset::BuildAcknowledgement(responseCode, sequence, m));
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
    // next record finds it empty and signals again. Each record becomes a
    // message once, whatever the number of clients; no client's pace holds
    // the queue up.
    for (;;) {
        std::list<ByteBuffer> taken;
        TakeSome(groupQueue, taken, kTakeRecords);
        if (taken.empty()) return;
        for (const ByteBuffer& record : taken) {
            if (IsStopping()) break;
            // Byte 8 of a group record holds the four blocks' error fields.
            if (liveStatus && record.GetSize() > 8)
                liveStatus->CountGroup(reinterpret_cast<const unsigned char*>(record.GetData())[8] != 0,
                                       clock.TickCount());
            unsigned char m[msgset::kMaxMessageLength];
            const int n = msgset::BuildGroup(reinterpret_cast<const unsigned char*>(record.GetData()),
                                             record.GetSize(), optionWord, lastPi, m);
            if (n > 0) stream.Append(m, n);
        }
        device.Recycle(taken);
        if (IsStopping()) return;
    }
}

void UecpServerThread::DrainStatus() {
    ByteBuffer record;
    while (!IsStopping() && TakeFront(statusQueue, record)) {
        const uint32_t now = clock.TickCount();
        const bool passes = now > static_cast<uint32_t>(lastStatusTick + kStatusIntervalMs) || now < lastStatusTick;
        if (!passes || record.GetSize() < msgset::kStatusRecordLength) continue;
        lastStatusTick = now;
        const auto* s = reinterpret_cast<const unsigned char*>(record.GetData());
        lastStatusByte = s[1];
        unsigned char m[msgset::kStatusLength];
        msgset::BuildStatus(s, lastPi, device.GetOptionWord(), m);
        stream.Append(m, msgset::kStatusLength);
    }
}

void UecpServerThread::Fill(Member& member) {
    ClientConnection& c = *member.connection;
    if (c.Ending()) return;
    if (member.next < stream.End() && !stream.Holds(member.next)) {
        c.End("client fell behind its backlog");
        ReportError("client %s fell more than %u messages behind", c.Address().c_str(),
                    static_cast<unsigned>(stream.Capacity()));
        return;
    }
    while (member.next < stream.End() && c.Pending() < kSendBatchBytes) {
        int length = 0;
        const unsigned char* m = stream.Message(member.next, length);
        SendMessage(member, m, length);
        ++member.next;
    }
}

bool UecpServerThread::HasBacklog(const ClientConnection& client) const {
    const Member* m = Find(client);
    return m != nullptr && m->next < stream.End();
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
                                 " receiver records dropped: they were not taken as fast as they came "
                                 "and the queue of " +
                                 std::to_string(Receiver::kMaxQueuedRecords) + " was full");
    droppedInBurst = 0;
}

ClientConnection* UecpServerThread::ChooseController() const {
    // members are in connection order: the first that may control is the
    // longest connected.
    for (const auto& m : members) {
        if (m->connection->Ending()) continue;
        if (!controlNetwork || controlNetwork->Contains(m->connection->Address())) return m->connection;
    }
    return nullptr;
}

void UecpServerThread::PassControl(bool handOver) {
    ClientConnection* chosen = ChooseController();
    if (chosen == controller) return;
    controller = chosen;
    // The first client taking control is no news; a hand-over is.
    if (chosen != nullptr && handOver)
        Report(platform::kEventTypeInformation, kEventControlPassed, chosen->Address());
    ReportInfo("control: %s", chosen != nullptr ? chosen->Address().c_str() : "none");
}

void UecpServerThread::OnTurnedAway(const std::string& address) {
    Report(platform::kEventTypeWarning, kEventTurnedAway, address);
}

void UecpServerThread::OnClientConnected(ClientConnection& client) {
    Report(platform::kEventTypeInformation, kEventClientConnected, client.Address());
    members.push_back(std::make_unique<Member>(client, this));
    Member& member = *members.back();
    bool first = false;
    {
        MutexLock step(deviceSteps);
        first = !serving;
    }
    // The first client opens the receiver and reads the option word; a
    // later one joins the running stream, and its opening message carries
    // the word its groups are built with.
    if (first) OpenForServing();
    if (reopened.exchange(false, std::memory_order_acq_rel) && device.IsOpen()) optionWord = device.GetOptionWord();
    // A receiver read with no client has records waiting from before this
    // one came: they go to the stream first, so that its share begins with
    // what was read after it connected.
    if (readWithoutClients) {
        DrainGroups();
        DrainStatus();
    }
    member.next = stream.End();
    if (device.IsOpen()) {
        unsigned char m[msgset::kOpeningLength];
        SendMessage(member, m, msgset::BuildOpening(optionWord, m));
    }
    if (controller == nullptr) PassControl(false);
    ShowClients();
}

void UecpServerThread::OnClientBytes(ClientConnection& client, const char* data, size_t length) {
    current = Find(client);
    if (current != nullptr) current->frames.AddBytes(data, static_cast<int>(length));
    current = nullptr;
}

void UecpServerThread::OnClientClosed(ClientConnection& client) {
    Report(platform::kEventTypeInformation, kEventClientClosed, client.Address());
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i]->connection != &client) continue;
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (controller == &client) {
        controller = nullptr;
        if (!members.empty()) PassControl(true);
    }
    if (!members.empty()) {
        ShowClients();
        return;
    }

    // The last one left: the receiver closes until the next client, unless
    // it is read with no client.
    if (!readWithoutClients) CloseAfterServing();
    ShowClients();
}

void UecpServerThread::OpenForServing() {
    {
        MutexLock step(deviceSteps);
        serving = true;
        droppedSeen = device.DroppedRecords();
        droppedInBurst = 0;
        reopened.store(false, std::memory_order_relaxed);
        device.AttachQueues(&groupQueue, &statusQueue);
        if (device.IsPresent()) device.Open();
        ShowReceiver();
    }
    ReportDeviceOpened();
    if (device.IsOpen()) optionWord = device.GetOptionWord();
}

void UecpServerThread::CloseAfterServing() {
    WatchDrops(true);
    if (device.IsOpen()) Report(platform::kEventTypeInformation, kEventDeviceClosed);
    MutexLock step(deviceSteps);
    serving = false;
    device.CloseReceiver();
    ShowReceiver();
}

void UecpServerThread::OnPass(unsigned) {
    // Read with no client, the records still go through the stream: the
    // reader's queues never fill, and a client that comes joins at the
    // stream's end.
    if (members.empty() && !readWithoutClients) {
        if (liveStatus) liveStatus->Publish(clock.TickCount());
        return;
    }
    // A device reopened by a notification may carry another option word.
    if (reopened.exchange(false, std::memory_order_acq_rel) && device.IsOpen()) optionWord = device.GetOptionWord();

    DrainGroups();
    DrainStatus();
    WatchDrops(false);
    for (const auto& m : members) Fill(*m);
    if (liveStatus) liveStatus->Publish(clock.TickCount());
}

void UecpServerThread::OnFrame(const char* frame, int length, AutoFrameBuffer* source) {
    Member* member = current != nullptr && &current->frames == source ? current : FindByFrames(source);
    // The rest of a piece read after the connection failed is neither
    // carried out nor answered.
    if (member == nullptr || member->connection->Ending() || !device.IsOpen()) return;
    const std::unique_ptr<FrameData> data(DecodeFrame(frame, length));
    const unsigned char sequence = data->sequence;

    // A frame that fails its checks is refused, never carried out: its bytes
    // may not be what the client sent.
    if (!data->crcOk || !data->lengthOk) {
        SendAcknowledgement(*member, !data->crcOk ? msgset::kNakCrcError : msgset::kNakLengthError, sequence);
        return;
    }

    const auto* m = reinterpret_cast<const unsigned char*>(data->GetData());
    const msgset::ClientCommand command = msgset::RecogniseClientMessage(m, data->GetSize());
    const bool controls = member->connection == controller;
    switch (command.kind) {
        case msgset::CommandKind::WriteValue:
            if (!controls) {
                SendAcknowledgement(*member, msgset::kNakNotController, sequence);
                break;
            }
            device.SetValueWord(command.valueWord);
            SendAcknowledgement(*member, msgset::kAckOk, sequence);
            break;
        case msgset::CommandKind::WriteModeAndFlag:
            if (!controls) {
                SendAcknowledgement(*member, msgset::kNakNotController, sequence);
                break;
            }
            device.SetModeByte(command.modeByte);
            device.SetOnOffFlag(command.flagOn);
            SendAcknowledgement(*member, msgset::kAckOk, sequence);
            break;
        case msgset::CommandKind::FixedQuery: {
            SendAcknowledgement(*member, msgset::kAckOk, sequence);
            unsigned char r[msgset::kFixedReplyLength];
            SendMessage(*member, r, msgset::BuildFixedReply(r));
            break;
        }
        case msgset::CommandKind::ValueQuery: {
            SendAcknowledgement(*member, msgset::kAckOk, sequence);
            unsigned char r[msgset::kValueReplyLength];
            SendMessage(*member, r, msgset::BuildValueReply(device.GetValueWord(), lastStatusByte, r));
            break;
        }
        case msgset::CommandKind::Other:
            SendAcknowledgement(*member, msgset::kAckOk, sequence);
            break;
    }
}
