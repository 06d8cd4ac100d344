/*
 * Plays a service manager for tests: the connections it hands out act on one map of units, one
 * call list and one set of failure codes, which live in the manager and so outlast a connection.
 * Each operation takes the manager's mutex. Start and Stop only queue states; ActiveState queries
 * then take them off one by one, which is how a waiting caller sees progress. Connections and
 * database locks refer back to the manager and write to it as they are destroyed, so they must go
 * before it does.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/win32_error.h"

// A service manager that keeps units in memory and records every call as
// one line ("Open", "Write kelmont-orvelbridge.service", "Start ...").
// Start and Stop queue the states the unit passes through; each ActiveState
// query moves one step on, so a test decides how long a change takes.
// `failures` makes an operation ("Open", "Lock", "Write", "Reload",
// "Enable", "Disable", "Remove", "Start", "Stop", "GetProperty", "ListUnits")
// fail with the given code (the number users see).
class RecordingServiceManager final : public ServiceManager {
public:
    struct Unit {
        std::string content;
        bool ours = true;  // its file is in the directory the manager writes
        bool enabled = false;
        std::string activeState = "inactive";
        std::string statusText;  // what the service last sent as STATUS=
        std::deque<std::string> upcoming;
        std::vector<std::string> requiredBy;
    };

    platform::Status Open(std::shared_ptr<ServiceManagerConnection>& connection) override {
        std::lock_guard guard(lock);
        // Listed before the failure check, so a refused open still appears in calls.
        calls.push_back("Open");
        if (platform::Status s = Failure("Open"); !s) return s;
        connection = std::make_shared<Connection>(*this);
        return {};
    }

    // States a start or stop walks through; the last one stays.
    std::vector<std::string> startStates = {"activating", "active"};
    std::vector<std::string> stopStates = {"deactivating", "inactive"};

    std::map<std::string, Unit> units;
    std::vector<std::string> calls;
    std::map<std::string, uint32_t> failures;
    // Set while a DatabaseLock lives; a test can also set it to play another holder.
    bool lockHeld = false;
    int reloads = 0;
    // Not recursive: code that holds it must not call a method that takes it again.
    std::mutex lock;

    std::vector<std::string> Calls() {
        std::lock_guard guard(lock);
        return calls;
    }
    bool HasUnit(const std::string& name) {
        std::lock_guard guard(lock);
        return units.count(name) != 0;
    }

private:
    // Reads failures without locking, so the caller must hold the mutex already.
    platform::Status Failure(const std::string& op) {
        const auto it = failures.find(op);
        return it == failures.end()
                   ? platform::Status()
                   : platform::Status::FromReportedCode(it->second, op + " failed");
    }
    static platform::Status Refused(uint32_t code) {
        return platform::Status::FromReportedCode(code);
    }

    class DatabaseLock final : public ServiceDatabaseLock {
    public:
        explicit DatabaseLock(RecordingServiceManager& m) : m(m) {}
        ~DatabaseLock() override {
            // Destroying the lock object is what frees the database, so the "Unlock" line marks
            // the moment its owner let go.
            std::lock_guard guard(m.lock);
            m.lockHeld = false;
            m.calls.push_back("Unlock");
        }

    private:
        RecordingServiceManager& m;
    };

    class Connection final : public ServiceManagerConnection {
    public:
        explicit Connection(RecordingServiceManager& m) : m(m) {}
        ~Connection() override {
            std::lock_guard guard(m.lock);
            m.calls.push_back("Close");
        }

        platform::Status Lock(std::unique_ptr<ServiceDatabaseLock>& out) override {
            std::lock_guard guard(m.lock);
            m.calls.push_back("Lock");
            // A set failure wins over the check for a held lock; in both cases out is left
            // untouched.
            if (platform::Status s = m.Failure("Lock"); !s) return s;
            if (m.lockHeld) return Refused(win32::kServiceDatabaseLocked);
            m.lockHeld = true;
            out = std::make_unique<DatabaseLock>(m);
            return {};
        }

        platform::Status GetProperty(const std::string& unit, const std::string& name,
                                     std::string& value) override {
            std::lock_guard guard(m.lock);
            if (platform::Status s = m.Failure("GetProperty"); !s) return s;
            const auto it = m.units.find(unit);
            if (name == "LoadState") {
                value = it == m.units.end() ? "not-found" : "loaded";
                return {};
            }
            if (it == m.units.end()) {
                value = name == "ActiveState" ? "inactive" : "";
                return {};
            }
            Unit& u = it->second;
            if (name == "ActiveState") {
                // Moves on before answering: with the default startStates, the first query after
                // Start gives "activating", the second "active", and later ones stay at "active"
                // because the queue is empty.
                if (!u.upcoming.empty()) {
                    u.activeState = u.upcoming.front();
                    u.upcoming.pop_front();
                }
                // Of the properties, only ActiveState of a known unit is listed in calls.
                m.calls.push_back("Query " + unit);
                value = u.activeState;
            } else if (name == "Description") {
                // The leading newline ties the match to the start of a line, and 13 is the length
                // of the searched text. For "[Unit]\nDescription=Bridge\n" at is 6, the value
                // starts at 19 and the next newline is at 25, so 25 - 6 - 13 = 6 characters,
                // "Bridge". With no closing newline the length comes out huge and substr stops at
                // the end of the content.
                const size_t at = u.content.find("\nDescription=");
                value = at == std::string::npos
                            ? ""
                            : u.content.substr(at + 13, u.content.find('\n', at + 13) - at - 13);
            } else if (name == "UnitFileState") {
                value = u.enabled ? "enabled" : "disabled";
            } else if (name == "StatusText") {
                value = u.statusText;
            } else {
                value.clear();
            }
            return {};
        }

        platform::Status GetListProperty(const std::string& unit, const std::string& name,
                                         std::vector<std::string>& values) override {
            std::lock_guard guard(m.lock);
            values.clear();
            const auto it = m.units.find(unit);
            if (it != m.units.end() && name == "RequiredBy") values = it->second.requiredBy;
            return {};
        }

        platform::Status GetMainPid(const std::string& unit, uint32_t& pid) override {
            std::lock_guard guard(m.lock);
            const auto it = m.units.find(unit);
            // Looks at the current state without moving the queue, so after starting an inactive
            // unit the pid stays 0 until ActiveState queries have reached "active".
            pid = it != m.units.end() && it->second.activeState == "active" ? 4242 : 0;
            return {};
        }

        platform::Status ReadUnitFile(const std::string& unit, std::string& content) override {
            std::lock_guard guard(m.lock);
            const auto it = m.units.find(unit);
            // A unit that is not ours has no readable file here, although GetProperty still calls
            // it loaded.
            if (it == m.units.end() || !it->second.ours) return Refused(win32::kFileNotFound);
            content = it->second.content;
            return {};
        }

        platform::Status WriteUnitFile(const std::string& unit, const std::string& content,
                                       bool replace) override {
            std::lock_guard guard(m.lock);
            m.calls.push_back("Write " + unit);
            if (platform::Status s = m.Failure("Write"); !s) return s;
            const auto it = m.units.find(unit);
            if (it != m.units.end() && !replace) return Refused(win32::kFileExists);
            // Creates the unit with default state, or replaces only the text of an existing one:
            // enabled, activeState and the queue stay.
            m.units[unit].content = content;
            return {};
        }

        platform::Status RemoveUnitFile(const std::string& unit) override {
            std::lock_guard guard(m.lock);
            m.calls.push_back("Remove " + unit);
            if (platform::Status s = m.Failure("Remove"); !s) return s;
            // Erases the state along with the file, so the unit is "not-found" afterwards even if
            // it was active.
            return m.units.erase(unit) != 0 ? platform::Status() : Refused(win32::kFileNotFound);
        }

        platform::Status Reload() override { return Simple("Reload", ""); }
        platform::Status Enable(const std::string& unit) override {
            // Simple takes and releases the mutex itself, so it has to finish before the guard
            // below is taken; the other way round would deadlock.
            const platform::Status e = Simple("Enable", unit);
            std::lock_guard guard(m.lock);
            // The count check keeps operator[] from creating a unit; an unknown name changes
            // nothing and is not an error.
            if (e && m.units.count(unit)) m.units[unit].enabled = true;
            return e;
        }
        platform::Status Disable(const std::string& unit) override {
            const platform::Status e = Simple("Disable", unit);
            std::lock_guard guard(m.lock);
            if (e && m.units.count(unit)) m.units[unit].enabled = false;
            return e;
        }
        platform::Status Start(const std::string& unit) override {
            const platform::Status e = Simple("Start", unit);
            std::lock_guard guard(m.lock);
            // assign replaces whatever an earlier Start or Stop left queued; activeState itself
            // changes only at the next query.
            if (e && m.units.count(unit))
                m.units[unit].upcoming.assign(m.startStates.begin(), m.startStates.end());
            return e;
        }
        platform::Status Stop(const std::string& unit) override {
            const platform::Status e = Simple("Stop", unit);
            std::lock_guard guard(m.lock);
            if (e && m.units.count(unit))
                m.units[unit].upcoming.assign(m.stopStates.begin(), m.stopStates.end());
            return e;
        }
        platform::Status ResetFailed(const std::string& unit) override {
            return Simple("ResetFailed", unit);
        }

        platform::Status ListUnits(std::vector<ServiceUnitEntry>& out) override {
            std::lock_guard guard(m.lock);
            if (platform::Status s = m.Failure("ListUnits"); !s) return s;
            out.clear();
            // Shows the state last reached without moving any queue on; the map yields the units
            // in order of name.
            for (const auto& [name, u] : m.units) {
                const size_t at = u.content.find("\nDescription=");
                const std::string description =
                    at == std::string::npos
                        ? ""
                        : u.content.substr(at + 13, u.content.find('\n', at + 13) - at - 13);
                out.push_back({name, description, "loaded", u.activeState});
            }
            return {};
        }

    private:
        platform::Status Simple(const std::string& op, const std::string& unit) {
            std::lock_guard guard(m.lock);
            m.calls.push_back(unit.empty() ? op : op + " " + unit);
            // Counted even when the reload is set to fail.
            if (op == "Reload") ++m.reloads;
            return m.Failure(op);
        }
        RecordingServiceManager& m;
    };
};
