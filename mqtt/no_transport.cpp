// Builds without an MQTT client library (the Windows tree: libmosquitto
// with TLS would need OpenSSL for MinGW, which Debian does not package).
#include "mqtt/transport.h"

namespace mqtt {

std::unique_ptr<Transport> MakeTransport() { return nullptr; }
bool Available() { return false; }
const char* UnavailableReason() {
    return "this build has no MQTT: the Windows build leaves it out, as no TLS library is packaged "
           "for it";
}

}  // namespace mqtt
