#include "service/program_strings.h"

const char* LoadProgramString(uint32_t id, platform::Language language) {
    const bool german = language == platform::Language::German;
    switch (id) {
        case 101:
            return german ? "Wandelt das Orvel-eigene USB-Protokoll nach UECP und simuliert einen "
                            "Ostra-Gruppenport"
                          : "Converts the Orvel USB protocol to UECP and simulates an Ostra group "
                            "port";
        case 102: return "Kelmont OrvelBridge";
        default: return nullptr;
    }
}
