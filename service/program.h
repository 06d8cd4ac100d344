#pragma once

#include "service/nt_service.h"

// What main() does once the system's start has built the platform: builds
// the HID layer (the system's own, or the simulated receiver when
// ORVELBRIDGE_SIMULATOR is set), parses the command line, carries out its
// one action and turns the outcome into the exit status. The start keeps
// owning everything it hands in.
int RunProgram(ServicePlatform& platform, int argc, char** argv);
