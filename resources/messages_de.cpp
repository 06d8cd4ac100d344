// Event catalogue, German.
#include "resources/message_table_data.h"

namespace resources::detail {
// Holds the German event texts that FindEventMessage searches by bisection. Rows must therefore
// ascend by the whole unsigned identifier, which is why 0x8000021A comes after 0x4000021B. A row
// out of place may not be found, and RenderEvent then writes its bare "Event 0x..." line instead.
// The placeholders must mean the same as in the English row of the same identifier, because the
// caller's strings are inserted by number whatever the language.
const MessageText kMessagesGerman[] = {
    {0x40000200, "\"%1\" erfolgreich gestartet."},
    {0x40000201, "\"%1\" wurde erfolgreich installiert."},
    {0x40000202, "\"%1\" wurde erfolgreich deinstalliert."},
    {0x40000203, "\"%1\" erfolgreich gestoppt."},
    {0x40000204, "\"%1\" erfolgreich pausiert."},
    {0x40000205, "\"%1\" erfolgreich fortgesetzt."},
    {0x40000209, "\"%1\" wurde erfolgreich runtergefahren."},
    {0x40000210, "%1."},
    {0x40000212, "TCP-Serverport %1 geöffnet."},
    {0x40000213, "Orvel HID-Interface gefunden und geöffnet."},
    {0x40000214, "Ein Human Interface Device (HID) wurde angeschlossen."},
    {0x40000215, "Ein Human Interface Device (HID) wurde entfernt."},
    {0x40000216, "Client-Verbindung aufgebaut (%1)."},
    {0x40000217, "Client-Verbindung geschlossen (%1)."},
    {0x40000218, "Orvel HID-Interface geschlossen."},
    {0x40000219, "TCP-Serverport geschlossen."},
    {0x4000021B, "Steuerung des Empfängers an Client %1 übergeben."},
    {0x8000021A, "Verbindung von %1 abgewiesen: die höchste erlaubte Zahl von Clients ist verbunden."},
    {0xC0000206, "Connect zum Service Control Manager fehlgeschlagen, ErrorCode:%1."},
    {0xC0000207, "Öffnen des Services fehlgeschlagen, ErrorCode:%1."},
    {0xC0000208, "Löschen des Services fehlgeschlagen, ErrorCode:%1."},
    {0xC000020A, "Starten des Services fehlgeschlagen, Error: %1."},
    {0xC000020B, "Stoppen des Services fehlgeschlagen, Error: %1."},
    {0xC000020C, "Fortsetzen des Services fehlgeschlagen, Error: %1."},
    {0xC000020D, "Pausieren des Services fehlgeschlagen, Error: %1."},
    {0xC000020E, "Warten auf den Wechsel des Services auf den gewünschten Zustand ist fehlgeschlagen, gewünschter Zustand: %1, Error: %2."},
    {0xC000020F, "Abfragen des Servicezustandes fehlgeschlagen, Error: %1."},
    {0xC0000211, "Öffnen des TCP-Serverports %1 fehlgeschlagen."},
};
// The count is taken here because sizeof needs the complete array, and the header declares it
// without a bound. That header's extern declaration also gives these constants external linkage,
// which a namespace-scope const lacks by default.
const size_t kMessagesGermanCount = sizeof(kMessagesGerman) / sizeof(kMessagesGerman[0]);
}  // namespace resources::detail
