// The controls: which handler a control reaches, and the handlers' defaults.
#include "service/nt_service.h"

// Routes one control code to its handler and then has the reporter follow up. DispatchControl runs
// the handler first, on the calling thread, so a slow handler delays the report and one that
// throws skips it. Codes without a case of their own go to OnUserDefinedRequest with the number
// unchanged. By default stop, pause, continue and shutdown write an event if useEventLog is set,
// interrogate reports the current state, and the other handlers do nothing.
uint32_t CNTService::DispatchControl(uint32_t control, uint32_t eventType, void* eventData) {
    uint32_t result = 0;
    switch (control) {
        case svc::kControlStop: OnStop(); break;
        case svc::kControlPause: OnPause(); break;
        case svc::kControlContinue: OnContinue(); break;
        case svc::kControlInterrogate: OnInterrogate(); break;
        case svc::kControlShutdown: OnShutdown(); break;
        case svc::kControlParamChange: OnParamChange(); break;
        case svc::kControlNetBindAdd: OnNetBindAdd(); break;
        case svc::kControlNetBindRemove: OnNetBindRemove(); break;
        case svc::kControlNetBindEnable: OnNetBindEnable(); break;
        case svc::kControlNetBindDisable: OnNetBindDisable(); break;
        case svc::kControlDeviceEvent: result = OnDeviceEvent(eventType, eventData); break;
        case svc::kControlHardwareProfileChange:
            result = OnHardwareProfileChange(eventType, eventData);
            break;
        case svc::kControlPowerEvent: result = OnPowerEvent(eventType, eventData); break;
        default: OnUserDefinedRequest(control); break;
    }
    reporter.ReportAfterControl();
    return result;
}

// The default only writes the event. It neither reports a new state nor ends RunService, so a
// service body needs its own way to learn of the stop.
void CNTService::OnStop() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000203), displayName);
}

void CNTService::OnPause() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000204), displayName);
}

void CNTService::OnContinue() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000205), displayName);
}

void CNTService::OnInterrogate() { reporter.ReportCurrent(); }

void CNTService::OnShutdown() {
    if (useEventLog)
        eventSource.Report(platform::kEventTypeInformation, MapEventId(0x40000209), displayName);
}

void CNTService::OnParamChange() {}

uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) { return 0; }

uint32_t CNTService::OnPowerEvent(uint32_t, void*) { return 0; }

void CNTService::OnNetBindAdd() {}

void CNTService::OnNetBindRemove() {}

void CNTService::OnNetBindEnable() {}

void CNTService::OnNetBindDisable() {}

uint32_t CNTService::OnDeviceEvent(uint32_t, void*) { return 0; }

void CNTService::OnUserDefinedRequest(uint32_t) {}
