#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The parsed command line: one action and its options.
class CNTServiceCommandLineInfo {
public:
    enum Action : int32_t {
        kNone = 0,
        kStart = 1,
        kPause = 2,
        kContinue = 3,
        kStop = 4,
        kInstall = 5,
        kUninstall = 6,
        kForeground = 7,
        kHelp = 8,
        kStatus = 9,  // the service's state and live status line
        kAlarms = 10,  // the stored alarm settings
        kVersion = 11,
        kList = 12,  // every receiver present, with its serial number and path
        kMqtt = 13,  // the stored MQTT settings
    };

    CNTServiceCommandLineInfo() = default;
    virtual ~CNTServiceCommandLineInfo();
    CNTServiceCommandLineInfo(const CNTServiceCommandLineInfo&) = delete;
    CNTServiceCommandLineInfo& operator=(const CNTServiceCommandLineInfo&) = delete;

    // One argument without its switch character. Arguments that had none
    // are ignored; a switch that matches nothing is kept in unknownSwitches.
    virtual void ParseArgument(const std::string& text, bool isSwitch);

    // Overwrites the user name and password with zero bytes and empties them.
    void WipeCredentials();

    int32_t action = kNone;
    int32_t timeout = 5000;
    bool silent = false;
    std::string commandLineSuffix;
    std::string serviceName;
    std::string displayName;
    std::string description;
    std::string userName;
    std::string password;
    // -port: and -listen: as given; port is the value once it passed
    // ParsePort, else 0 (PortGiven tells a bad value from none).
    std::string portText;
    uint16_t port = 0;
    std::string listenText;
    // -clients: and -control: as given; clients is the value once it passed
    // ParseClientLimit, else 0.
    std::string clientsText;
    uint32_t clients = 0;
    std::string controlText;
    // -device: as given ("" for a bare -device:, which is refused).
    std::string deviceText;
    bool autoStart = false;
    // Each -alarm-<key>:<value> as given, in order: the key as written
    // (letter case kept) and the value.
    std::vector<std::pair<std::string, std::string>> alarmSwitches;
    // Each -mqtt...:<value> as given, in order: the switch's name without
    // the colon, letter case kept, and the value.
    std::vector<std::pair<std::string, std::string>> mqttSwitches;
    // Switches that matched nothing, as given but without what follows a
    // ':' (it may be a password). The service manager's start ignores them;
    // a command from a shell is refused with their names.
    std::vector<std::string> unknownSwitches;

    bool PortGiven() const { return portGiven; }
    bool ListenGiven() const { return listenGiven; }
    bool ClientsGiven() const { return clientsGiven; }
    bool ControlGiven() const { return controlGiven; }
    bool DeviceGiven() const { return deviceGiven; }

private:
    friend struct CommandLineSetters;
    bool portGiven = false;
    bool listenGiven = false;
    bool clientsGiven = false;
    bool controlGiven = false;
    bool deviceGiven = false;
};

// One switch ParseArgument takes: its text without the switch character,
// and whether a value follows it ("PORT:7000").
struct CommandLineSwitch {
    const char* text;
    bool takesValue;
};

// Every switch ParseArgument takes, in the order it tries them: the one
// list the usage text and the manual page are checked against.
std::vector<CommandLineSwitch> CommandLineSwitches();

// How many clients the group port serves at once, as an operator writes
// it: a whole number from 1 to 64 in decimal digits and nothing else.
bool ParseClientLimit(const std::string& text, uint32_t& clients);

// A TCP port as an operator writes it: a whole number from 1 to 65535 in
// decimal digits and nothing else.
bool ParsePort(const std::string& text, uint16_t& port);

// The platform's string-to-integer reading: leading blanks and a sign, digits
// up to the first non-digit, 0 without digits. Wraps like a 32-bit int.
int32_t ParseDecimal(const std::string& text);
