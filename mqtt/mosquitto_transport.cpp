// The one file that names libmosquitto. The library is told it runs in a
// threaded program (mosquitto_threaded_set) and its network loop is the
// publisher's own thread, which calls Loop; Publish from another thread
// only queues the packet and wakes that loop through the library's own
// socket pair, so no caller but the publisher's thread ever waits on the
// network.
#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "mqtt/transport.h"
#include "platform/mutex.h"

namespace mqtt {

namespace {

// The callbacks store what the library reports in seen, under lock, and Loop and Describe take it
// from there. Library calls that can run a callback are made without holding lock, because the
// callbacks take it themselves; handleLock is likewise not taken while lock is held.
class MosquittoTransport final : public Transport {
public:
    MosquittoTransport() {
        static std::once_flag once;
        // The library must be initialised before the first client is made, and that call is not
        // thread-safe; later transports skip it.
        std::call_once(once, [] { mosquitto_lib_init(); });
    }
    ~MosquittoTransport() override { Release(); }
    // The library keeps this as the callbacks' user pointer, so the object must stay at its
    // address; a copy would also destroy the same handle twice.
    MosquittoTransport(const MosquittoTransport&) = delete;
    MosquittoTransport& operator=(const MosquittoTransport&) = delete;

    // True means only that the attempt has started. The broker's answer comes later, from Loop, as
    // connected or as a failure.
    bool Connect(const ConnectOptions& o, Failure& failure, std::string& reason) override {
        Release();
        {
            MutexLock hold(lock);
            // The old client is gone, so nothing writes here now. An answer or TLS error left from
            // the last attempt would otherwise be taken for this one's.
            seen = Seen();
        }
        // With a null ID the library makes up a random one, which it allows only together with the
        // clean session asked for by true.
        mosquitto* m = mosquitto_new(o.clientId.empty() ? nullptr : o.clientId.c_str(), true, this);
        if (m == nullptr)
            return Fail(failure, reason, Failure::kNetwork, "the client could not be made");
        mosquitto_threaded_set(m, true);
        mosquitto_connect_callback_set(m, &OnConnect);
        mosquitto_publish_callback_set(m, &OnPublish);
        mosquitto_log_callback_set(m, &OnLog);
        // The will travels in the CONNECT packet, so it has to be set before connecting; 1 and
        // true are its QoS and retain flag.
        int rc = mosquitto_will_set(m, o.willTopic.c_str(), static_cast<int>(o.willPayload.size()),
                                    o.willPayload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !o.user.empty())
            rc = mosquitto_username_pw_set(m, o.user.c_str(),
                                           o.password.empty() ? nullptr : o.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && o.url.tls) {
            if (o.caFile.empty())
                rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            else
                rc = mosquitto_tls_set(m, o.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // The client is not in handle yet, so Release would not find it.
            mosquitto_destroy(m);
            return Fail(failure, reason, Failure::kRefused, mosquitto_strerror(rc));
        }
        {
            MutexLock hold(handleLock);
            // Stored once the settings are complete, as Publish on another thread can use it from
            // here on, and before the connect call, so that Release finds it if that fails.
            handle = m;
        }
        rc = mosquitto_connect_async(m, o.url.host.c_str(), o.url.port, o.keepAliveS);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Taken at once, before another call can change errno.
            const int error = errno;
            const LoopResult r = Describe(rc, error);
            Release();
            return Fail(failure, reason, r.failure, r.reason);
        }
        return true;
    }

    LoopResult Loop(int timeoutMs) override {
        // Read without handleLock: the publisher's thread is the one that changes handle, and
        // Publish on other threads only reads it.
        mosquitto* m = handle;
        if (m == nullptr) {
            LoopResult r;
            r.failure = Failure::kNetwork;
            r.reason = "not connected";
            return r;
        }
        const int rc = mosquitto_loop(m, timeoutMs, 1);
        const int error = errno;
        LoopResult r;
        {
            MutexLock hold(lock);
            // r is new, so the swap leaves an empty list behind and each message ID is handed out
            // once.
            r.acknowledged.swap(seen.acknowledged);
            if (seen.connack >= 0) {
                const int code = seen.connack;
                // Back to -1, "no answer", so that the next turn does not report the same one
                // again.
                seen.connack = -1;
                if (code == 0) {
                    r.connected = true;
                } else {
                    // 4: bad user name or password, 5: not authorised.
                    r.failure = code == 4 || code == 5 ? Failure::kLogin : Failure::kRefused;
                    // Returning here keeps the broker's own reason, which the check of rc below
                    // could replace.
                    r.reason = mosquitto_connack_string(code);
                    return r;
                }
            }
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            const LoopResult d = Describe(rc, error);
            // Only the failure fields are copied: one turn can bring acknowledgements and still
            // lose the connection, and the publisher needs both.
            r.failure = d.failure;
            r.reason = d.reason;
        }
        return r;
    }

    // Returns the message ID that OnPublish later reports, or -1 when there is no client or the
    // library does not take the message.
    int Publish(const std::string& topic, const std::string& payload, int qos,
                bool retain) override {
        MutexLock hold(handleLock);
        if (handle == nullptr) return -1;
        int mid = 0;
        const int rc =
            mosquitto_publish(handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain);
        return rc == MOSQ_ERR_SUCCESS ? mid : -1;
    }

    void Disconnect() override {
        mosquitto* m = handle;
        // Without a connection mosquitto_disconnect fails and the turns are skipped; otherwise ten
        // turns of 50 ms bound the wait to about half a second.
        if (m != nullptr && mosquitto_disconnect(m) == MOSQ_ERR_SUCCESS) {
            // The DISCONNECT goes out on the loop; a few short turns send it.
            for (int i = 0; i < 10 && mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
        }
        Release();
    }

private:
    // Loop empties connack and acknowledged; tlsError stays until the next Connect, so that
    // Describe can still read it.
    struct Seen {
        int connack = -1;
        std::vector<int> acknowledged;
        std::string tlsError;
    };

    static bool Fail(Failure& failure, std::string& reason, Failure f, const std::string& why) {
        failure = f;
        reason = why;
        return false;
    }

    // Takes lock itself, so callers leave their own locked block first. error counts only when rc
    // is MOSQ_ERR_ERRNO.
    LoopResult Describe(int rc, int error) {
        LoopResult r;
        r.failure = Failure::kNetwork;
        std::string tlsError;
        {
            MutexLock hold(lock);
            tlsError = seen.tlsError;
        }
        // A failed handshake comes as MOSQ_ERR_TLS or as a protocol error
        // of the socket; the library has logged OpenSSL's words for it.
        if (rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && error == EPROTO) || !tlsError.empty()) {
            r.failure = Failure::kTls;
            r.reason = tlsError.empty() ? "the TLS handshake failed" : tlsError;
            return r;
        }
        switch (rc) {
            case MOSQ_ERR_ERRNO: r.reason = std::strerror(error); break;
            case MOSQ_ERR_EAI: r.reason = "the host name was not found"; break;
            case MOSQ_ERR_KEEPALIVE:
                r.reason = "the broker did not answer within the keep-alive time";
                break;
            case MOSQ_ERR_CONN_LOST: r.reason = "the connection was closed"; break;
            case MOSQ_ERR_NO_CONN: r.reason = "not connected"; break;
            default: r.reason = mosquitto_strerror(rc);
        }
        return r;
    }

    // Cleared under the lock, destroyed after it: a Publish in progress finishes first, and a
    // later one finds null. A second call does nothing.
    void Release() {
        mosquitto* m;
        {
            MutexLock hold(handleLock);
            m = handle;
            handle = nullptr;
        }
        if (m != nullptr) mosquitto_destroy(m);
    }

    static void OnConnect(mosquitto*, void* self, int code) {
        auto* t = static_cast<MosquittoTransport*>(self);
        MutexLock hold(t->lock);
        t->seen.connack = code;
    }
    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* t = static_cast<MosquittoTransport*>(self);
        MutexLock hold(t->lock);
        t->seen.acknowledged.push_back(mid);
    }
    static void OnLog(mosquitto*, void* self, int, const char* text) {
        // Only OpenSSL's reasons are kept: they say why a handshake failed.
        if (text == nullptr || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
        auto* t = static_cast<MosquittoTransport*>(self);
        // Keeps the words after the last colon: "OpenSSL Error[0]: x:certificate verify failed"
        // gives "certificate verify failed". With nothing after it the whole text is kept.
        const char* words = std::strrchr(text, ':');
        MutexLock hold(t->lock);
        t->seen.tlsError = words != nullptr && words[1] != '\0' ? words + 1 : text;
    }

    Mutex lock;
    Seen seen GUARDED_BY(lock);
    // Taken by Publish on other threads and by the release here: the
    // handle is never destroyed under a publishing thread.
    Mutex handleLock;
    mosquitto* handle = nullptr;
};

}  // namespace

// These three are the counterparts of those in no_transport.cpp; a build links one set or the
// other.
std::unique_ptr<Transport> MakeTransport() { return std::make_unique<MosquittoTransport>(); }
bool Available() { return true; }
const char* UnavailableReason() { return ""; }

}  // namespace mqtt
