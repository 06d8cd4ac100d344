#pragma once

#include "service/hid_factory.h"
#include "service/nt_service.h"

// What main() does once the system's start has built the platform: parses
// the command line, carries out its one action and turns the outcome into
// the exit status. The start keeps owning everything it hands in.
int RunProgram(ServicePlatform& platform, hid::HidPlatform& hidPlatform, int argc, char** argv);
