// The session's live settings: every setting's current value behind one mutex, and applying packs.
#pragma once

#include "quillon/settings_pack.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quillon::aux {

// One value per setting, without a lock. Ids of the wrong type or beyond the table are ignored
// by the setters and read as "", 0 or false. An integer is repaired as setting_repairs.hpp says;
// a string is kept as the bytes it is.
//
// A string once stored is never changed or freed while the store lives: a new value is a new
// string. So a reference from get_str stays valid on any thread, however often the setting is
// written afterwards, at the cost of keeping every value written (rare: host changes only).
class session_settings_single_thread
{
public:
    session_settings_single_thread();
    session_settings_single_thread(session_settings_single_thread const&) = delete;
    session_settings_single_thread& operator=(session_settings_single_thread const&) = delete;

    void set_str(int id, std::string value);
    void set_int(int id, int value);
    void set_bool(int id, bool value);
    std::string const& get_str(int id) const;
    int get_int(int id) const;
    bool get_bool(int id) const;

private:
    // Point at the table's defaults or at m_written.
    std::array<std::string const*, settings_pack::num_string_settings> m_strings;
    // A deque keeps its elements in place as it grows.
    std::deque<std::string> m_written;
    std::array<int, settings_pack::num_int_settings> m_ints;
    // Boolean index i is bit i % 64 of word i / 64.
    std::array<std::uint64_t, (settings_pack::num_bool_settings + 63) / 64> m_bools{};
};

// The live settings, read from the network and disk threads and written on the network thread.
// Every access takes the mutex for that access alone; it is not recursive and is never held
// while an update action runs.
class session_settings final : public settings_interface
{
public:
    // Defaults, then the pack; no update action runs.
    session_settings();
    explicit session_settings(settings_pack const& pack);

    // These store directly and run no update action.
    void set_str(int id, std::string value) override;
    void set_int(int id, int value) override;
    void set_bool(int id, bool value) override;
    // Always true for a setting of the table: every setting has a value.
    bool has_val(int id) const override;
    // The reference stays valid while the settings live, also when the setting changes.
    std::string const& get_str(int id) const override;
    int get_int(int id) const override;
    bool get_bool(int id) const override;

    // Calls f once with the store under the mutex, for bulk reads and writes.
    void run_locked(std::function<void(session_settings_single_thread&)> const& f);
    void run_locked(std::function<void(session_settings_single_thread const&)> const& f) const;

private:
    session_settings_single_thread m_store;
    mutable std::mutex m_mutex;
};

// Stores every value of the pack that differs from the live one, then, when a session is given,
// runs the update action of each changed setting once, in the order its first changed setting
// was met: strings, then integers, then booleans, each by id. The actions run after the lock is
// released, so each sees the whole pack. An exception from an action leaves the values stored
// and skips the remaining actions.
void apply_pack(settings_pack const& pack, session_settings& settings, settings_update_interface* session);

// Runs every row's update action, in table order, once per row that names one.
void run_all_setting_updates(settings_update_interface& session);

} // namespace quillon::aux
