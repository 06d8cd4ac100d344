#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "service/nt_service.h"

// The service's body on a thread of its own, as the manager runs it, for
// tests that hand it controls from another thread. Stop sends the stop
// control and joins; the destructor does so when the test has not.
class RunningBody {
public:
    explicit RunningBody(CNTService& service, std::string name = "orvelbridge")
        : service(service), name(std::move(name)) {
        thread = std::thread([this] {
            char* argv[] = {this->name.data(), nullptr};
            this->service.ServiceEntry(1, argv);
        });
    }
    ~RunningBody() { Stop(); }
    RunningBody(const RunningBody&) = delete;
    RunningBody& operator=(const RunningBody&) = delete;

    std::thread::id Id() const { return thread.get_id(); }

    // The stop control, then the body's end.
    void Stop() {
        if (!thread.joinable()) return;
        service.DispatchControl(svc::kControlStop, 0, nullptr);
        thread.join();
    }

    // Whether condition came true within the time; checked every millisecond.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    CNTService& service;
    std::string name;
    std::thread thread;
};
