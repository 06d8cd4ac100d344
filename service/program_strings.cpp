/*
 * Keeps the program's texts in English and German in one constant table and looks them up by
 * number. A caller passes an identifier and a language to LoadProgramString, which scans the table
 * and hands back a pointer to a string literal, or null when the number has no row. Nothing writes
 * to the table, so lookups need no lock, no set-up call and no order. The texts only describe
 * switches and limits, such as the 1 to 64 clients in 138; the table enforces none of them.
 */
#include "service/program_strings.h"

namespace {

// One row pairs an identifier with its text in both languages. The rows are filled by position, so
// the order of the members is part of the table's format: swapping english and german would still
// compile, as both have the same type, and would show each reader the other language. A new text
// needs one row with an unused identifier; its place in the table does not affect the result.
struct ProgramString {
    // Must be unique: the lookup stops at the first match, so a second row with 120 would never be
    // reached. Gaps are allowed: the rows run from 101 to 106 and from 110 to 150, and 107 to 109
    // are not taken.
    uint32_t id;
    // Also the answer for a language value other than German, so it must be filled in every row.
    const char* english;
    // Returned as it stands, with no fall-back to english. A row written with only two values
    // would leave this null, and a caller asking for German could not tell that from an unknown
    // identifier. An umlaut can take more than one byte, so the byte length is not the width on
    // screen: in UTF-8 "für" is three characters and four bytes.
    const char* german;
};

// The usage line is the same in both languages: it is what is typed.
const ProgramString kStrings[] = {
    {101, "Converts the Orvel USB protocol to UECP and simulates an Ostra group port",
     "Wandelt das Orvel-eigene USB-Protokoll nach UECP und simuliert einen Ostra-Gruppenport"},
    {102, "Kelmont OrvelBridge", "Kelmont OrvelBridge"},
    {103,
     "Usage: OrvelBridge [ -install | -uninstall | -remove | -start | -stop | -port:xxxx | -help | "
     "-? ]",
     "Usage: OrvelBridge [ -install | -uninstall | -remove | -start | -stop | -port:xxxx | -help | "
     "-? ]"},
    {104, "Commands (the last one given counts):", "Befehle (der zuletzt angegebene gilt):"},
    {105, "Switches (beginning with - or /, in any case):",
     "Schalter (beginnen mit - oder /, Groß- und Kleinschreibung beliebig):"},
    {106, "Without a command the program is the service, as the service manager starts it.",
     "Ohne Befehl ist das Programm der Dienst, so wie der Dienstmanager es startet."},
    {110, "install the service (with -auto it starts at boot)",
     "installiert den Dienst (mit -auto startet er beim Hochfahren)"},
    {111, "stop the service if it runs, then remove it",
     "hält den Dienst an, falls er läuft, und entfernt ihn"},
    {112, "start the service and wait until it runs",
     "startet den Dienst und wartet, bis er läuft"},
    {113, "stop the service and wait until it has stopped",
     "hält den Dienst an und wartet, bis er angehalten ist"},
    {114, "refused: the service cannot be paused (error 1052)",
     "abgelehnt: der Dienst kann nicht pausieren (Fehler 1052)"},
    {115, "print the service's state and its live status line",
     "zeigt den Zustand des Dienstes und seine laufende Statuszeile"},
    {116, "run the service in the foreground; Ctrl+C stops it",
     "führt den Dienst im Vordergrund aus; Strg+C beendet ihn"},
    {117, "print this list", "zeigt diese Liste"},
    {118, "print the version", "zeigt die Version"},
    {119, "with -install: start the service at boot",
     "mit -install: startet den Dienst beim Hochfahren"},
    {120, "store port n (1 to 65535) for the next start of the service only (an instance named with -SN: keeps it)",
     "speichert Port n (1 bis 65535) nur für den nächsten Start des Dienstes (eine mit -SN: benannte Instanz behält ihn)"},
    {121, "bind the port to this numeric IPv4 or IPv6 address from now on (default 0.0.0.0)",
     "bindet den Port ab jetzt an diese numerische IPv4- oder IPv6-Adresse (Vorgabe 0.0.0.0)"},
    {122, "how long -start, -stop and -uninstall wait (default 5000, -1 without end)",
     "wie lange -start, -stop und -uninstall warten (Vorgabe 5000, -1 ohne Ende)"},
    {123, "print no failure message", "zeigt keine Fehlermeldung"},
    {124, "with -install: append the text to the service's command line",
     "mit -install: hängt den Text an die Befehlszeile des Dienstes an"},
    {125, "with -install: run the service as this account",
     "mit -install: führt den Dienst unter diesem Konto aus"},
    {126, "with -U: the account's password where the system takes one; wiped once used",
     "mit -U: das Kennwort des Kontos, wo das System eines nimmt; nach Gebrauch gelöscht"},
    {127, "accepted and not honoured", "angenommen und nicht beachtet"},
    {128, "print the stored alarm settings, one line per alarm",
     "zeigt die gespeicherten Alarmeinstellungen, eine Zeile je Alarm"},
    {129, "alarm when no receiver is present", "Alarm, wenn kein Empfänger vorhanden ist"},
    {130, "alarm when no group with a clean block A arrives",
     "Alarm, wenn keine Gruppe mit fehlerfreiem Block A ankommt"},
    {131, "alarm when the PI differs from the mask (D3??: ? for any digit)",
     "Alarm, wenn der PI von der Maske abweicht (D3??: ? für jede Ziffer)"},
    {132, "alarm when the PS is none of up to four names (? for any character)",
     "Alarm, wenn der PS keiner von bis zu vier Namen ist (? für jedes Zeichen)"},
    {133, "alarm when the PS has not changed for that many seconds",
     "Alarm, wenn sich der PS so viele Sekunden nicht geändert hat"},
    {134, "alarm when more than that percentage of the last minute's groups had block errors",
     "Alarm, wenn mehr als dieser Anteil der Gruppen der letzten Minute Blockfehler hatte"},
    {135, "alarm when the station's clock is off the host's by more than that many seconds",
     "Alarm, wenn die Uhr des Senders um mehr als so viele Sekunden von der des Rechners abweicht"},
    {136, "alarm when a group type (8A, 2A) has not come for that many seconds",
     "Alarm, wenn ein Gruppentyp (8A, 2A) so viele Sekunden nicht gekommen ist"},
    {137, "switch that alarm off; raise and clear are delays in seconds (0 to 86400)",
     "schaltet den Alarm ab; raise und clear sind Verzögerungen in Sekunden (0 bis 86400)"},
    {138, "serve up to n clients at once (1 to 64, default 1) from now on",
     "bedient ab jetzt bis zu n Clients zugleich (1 bis 64, Vorgabe 1)"},
    {139, "only clients from this address or network (192.0.2.0/24) may control the receiver; any: every client",
     "nur Clients aus dieser Adresse oder diesem Netz (192.0.2.0/24) dürfen den Empfänger steuern; any: jeder"},
    {140, "print every receiver plugged in, with its serial number and path",
     "zeigt jeden angeschlossenen Empfänger mit Seriennummer und Pfad"},
    {141, "serve only this receiver from now on (as -list prints it); any: the first one found (default)",
     "bedient ab jetzt nur diesen Empfänger (wie -list ihn zeigt); any: den zuerst gefundenen (Vorgabe)"},
    {142, "act on the instance of that name (letters, digits, - and _): its own service, settings, events and port",
     "wirkt auf die Instanz dieses Namens (Buchstaben, Ziffern, - und _): eigener Dienst, eigene Einstellungen, Ereignisse und Port"},
    {143, "print the stored MQTT settings", "zeigt die gespeicherten MQTT-Einstellungen"},
    {144, "publish to this MQTT broker from now on: mqtt://host[:port] or mqtts://host[:port] (TLS); off: no MQTT",
     "veröffentlicht ab jetzt an diesen MQTT-Broker: mqtt://host[:port] oder mqtts://host[:port] (TLS); off: kein MQTT"},
    {145, "the topics' prefix (default orvelbridge/<host>/<service>)",
     "das Präfix der Topics (Vorgabe orvelbridge/<host>/<dienst>)"},
    {146, "the MQTT client id (default: one the library makes up)",
     "die MQTT-Client-ID (Vorgabe: eine, die die Bibliothek erfindet)"},
    {147, "log in to the broker as this user", "meldet sich als dieser Benutzer beim Broker an"},
    {148, "the file whose first line is the broker's password; read at each start, never stored",
     "die Datei, deren erste Zeile das Kennwort für den Broker ist; bei jedem Start gelesen, nie gespeichert"},
    {149, "with mqtts: trust the certificate authorities in this file (default: the system's)",
     "mit mqtts: vertraut den Zertifizierungsstellen in dieser Datei (Vorgabe: denen des Systems)"},
    {150, "also publish every group, in batches once a second (default off)",
     "veröffentlicht auch jede Gruppe, gebündelt einmal je Sekunde (Vorgabe aus)"},
};

}  // namespace

// The result points into static storage: the caller must not free it and may keep it for the
// program's whole run. Check for null before building a std::string from it, which needs a real
// string.
const char* LoadProgramString(uint32_t id, platform::Language language) {
    // A linear scan, which leaves the table free of any sorting rule. Asked for 112 in German, it
    // passes 101 to 111 and returns that row's german member; asked for 107, it passes every row
    // and falls through to the null.
    for (const ProgramString& s : kStrings)
        if (s.id == id) return language == platform::Language::German ? s.german : s.english;
    return nullptr;
}

// ORVEL_VERSION must convert to const char*, as a quoted string does; a bare 1.2.3 would not
// compile. The pointer is passed on without a copy.
const char* ProgramVersion() { return ORVEL_VERSION; }
