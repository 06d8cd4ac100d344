// The broker's URL as an operator writes it, and the payloads' JSON where
// a station's text could break it.
#include "mqtt/payloads.h"

#include <gtest/gtest.h>

#include "mqtt/broker_url.h"

namespace {

// Without a port the scheme decides, 1883 for mqtt and 8883 for mqtts, and the scheme's case does
// not matter. Ports run from 1 to 65535, and the brackets around an IPv6 address are not part of
// the host.
TEST(BrokerUrl, TakesMqttAndMqttsWithAHostAndAPortAndNothingElse) {
    const struct {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"mqtt://broker.example", true, false, "broker.example", 1883},
        {"MQTTS://broker.example", true, true, "broker.example", 8883},
        {"mqtt://127.0.0.1:1", true, false, "127.0.0.1", 1},
        {"mqtts://10.0.0.2:65535/", true, true, "10.0.0.2", 65535},
        {"mqtt://[::1]:1884", true, false, "::1", 1884},
        {"mqtt://[2001:db8::7]", true, false, "2001:db8::7", 1883},
        {"mqtt://host:0", false, false, "", 0},
        {"mqtt://host:65536", false, false, "", 0},
        {"mqtt://host:", false, false, "", 0},
        {"mqtt://host:12x", false, false, "", 0},
        {"mqtt://:1883", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"http://host", false, false, "", 0},
        {"host:1883", false, false, "", 0},
        {"mqtt://user:pw@host", false, false, "", 0},
        {"mqtt://host/topic", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
        {"mqtt://[]:1883", false, false, "", 0},
        {"mqtt://ho st", false, false, "", 0},
    };
    for (const auto& c : cases) {
        mqtt::BrokerUrl url;
        // A marker that shows whether a refused text has written to the result: the host must
        // still hold it afterwards.
        url.host = "untouched";
        EXPECT_EQ(mqtt::ParseBrokerUrl(c.text, url), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(url.host, "untouched") << c.text;
            continue;
        }
        EXPECT_EQ(url.tls, c.tls) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
    }
    mqtt::BrokerUrl v6;
    ASSERT_TRUE(mqtt::ParseBrokerUrl("mqtts://[::1]", v6));
    // The brackets come back, so the address's colons cannot be taken for the port's, and the
    // default port is written out.
    EXPECT_EQ(mqtt::ToText(v6), "mqtts://[::1]:8883");
}

TEST(Payloads, AStationsTextCannotBreakTheJson) {
    EXPECT_EQ(mqtt::JsonString("a\"b\\c\x01\xC3\xA4"), "\"a\\\"b\\\\c\\u0001\xC3\xA4\"");
    rds::Decoder d;
    // PI 1234, 0A: TP, PTY 10, segment 0 "\"\\".
    const uint16_t g[4] = {0x1234, 0x0540, 0xE0CD, 0x225C};
    // Only segment 0 is fed, so the six characters still missing from the name print as
    // underscores, and the radio text, which was not sent, is null.
    d.Feed(g);
    mqtt::StateExtras x;
    x.receiverPresent = true;
    x.clients = 2;
    // Printed with one decimal, so 12.345 must come out as 12.3.
    x.errorPercent = 12.345;
    x.groupsPerSecond = 11.4;
    x.lastGroupUtc = 1765800000;
    EXPECT_EQ(
        mqtt::StateJson(d, x),
        R"({"pi":"1234","ps":"\"\\______","rt":null,"pty":10,"pty_name":"Pop Music","tp":true,"ta":false,)"
        R"("clock":null,"clock_offset_min":null,"af":[],"bler":12.3,"groups_per_s":11.4,"receiver":true,)"
        R"("clients":2,"last_group":"2025-12-15T12:00:00Z"})");
    // The false marks the end of an alarm and gives "cleared"; the time comes from EventJson's
    // second argument.
    alarms::Transition t{alarms::Kind::Ps, false, "R\"ALFA", "R.ALFA"};
    EXPECT_EQ(
        mqtt::EventJson(t, 1765800000),
        R"({"time":"2025-12-15T12:00:00Z","alarm":"ps","name":"PS","state":"cleared","seen":"R\"ALFA",)"
        R"("expected":"R.ALFA"})");
}

}  // namespace
