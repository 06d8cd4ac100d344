#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mqtt/broker_url.h"

// What the publisher needs of an MQTT client library: one connection at a
// time, driven by the publisher's own thread. The unit tests hand in a
// recording fake; the program the one over libmosquitto
// (mqtt/mosquitto_transport.cpp, the only file that names the library).
namespace mqtt {

struct ConnectOptions {
    BrokerUrl url;
    std::string clientId;
    std::string user;
    std::string password;  // wiped by the owner of the options
    std::string caFile;    // for mqtts: the certificate authorities to trust
    std::string willTopic;
    std::string willPayload;
    int keepAliveS = 10;
};

// Why a connection could not be made or was lost.
enum class Failure {
    kNone,
    kNetwork,  // refused, unreachable, no answer, closed
    kLogin,    // the broker refused the user name or the password
    kTls,      // the handshake failed: a certificate not trusted, a wrong name
    kRefused,  // the broker refused for another reason
};

// What one turn of the loop brought.
struct LoopResult {
    bool connected = false;            // the broker accepted the connection in this turn
    Failure failure = Failure::kNone;  // the connection failed or was lost
    std::string reason;                // the failure in words (no secret)
    std::vector<int> acknowledged;     // message ids the broker acknowledged
};

class Transport {
public:
    virtual ~Transport() = default;

    // Begins a connection (a previous one is dropped first). False with
    // the failure when it could not even begin. Publisher thread only.
    virtual bool Connect(const ConnectOptions& options, Failure& failure, std::string& reason) = 0;
    // Sends and receives for up to timeoutMs. Publisher thread only.
    virtual LoopResult Loop(int timeoutMs) = 0;
    // Hands a message to the library; any thread, never waits for the
    // network. The message id (for an acknowledgement), or -1 when it was
    // not taken (no connection).
    virtual int Publish(const std::string& topic, const std::string& payload, int qos,
                        bool retain) = 0;
    // A clean disconnect: the broker does not send the last will. Then
    // everything of the connection is released. Publisher thread only.
    virtual void Disconnect() = 0;
};

// The library's transport, or null where this build has none (Windows).
std::unique_ptr<Transport> MakeTransport();
// False where this build has no MQTT.
bool Available();
// Why not, for the operator, where Available() is false.
const char* UnavailableReason();

}  // namespace mqtt
