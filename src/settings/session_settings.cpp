// The live settings store, its locked access, applying packs and running update actions.
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/setting_ids.hpp"
#include "quillon/aux/setting_repairs.hpp"
#include "quillon/aux/settings_update_interface.hpp"

#include <algorithm>

namespace quillon::aux {

// Keeps the current value of every setting in memory and lets threads share it. The inner store
// starts from the table's defaults and does no locking; session_settings wraps it and holds
// m_mutex while reading or writing. apply_pack merges a pack under one lock and then calls the
// session's update actions for what changed. non_default_settings goes the other way and extracts
// a pack of the values that differ from the defaults.
session_settings_single_thread::session_settings_single_thread()
{
    // The table's strings live as long as the program, so they serve as the initial values.
    for_each_string_row([&](int id, auto const& row) { m_strings[string_setting_index(id)] = &row.default_value; });
    for_each_int_row([&](int id, auto const& row) { m_ints[int_setting_index(id)] = row.default_value; });
    for_each_bool_row([&](int id, auto const& row) { set_bool(id, row.default_value); });
}

// The old string stays in m_written and the pointer moves to a new one, so m_written must not
// relocate its elements as it grows. The comparison stops a repeated value from adding another
// copy.
void session_settings_single_thread::set_str(int id, std::string value)
{
    int const i = string_setting_index(id);
    if (i < 0 || *m_strings[i] == value) return;
    m_strings[i] = &m_written.emplace_back(std::move(value));
}

// The stored value can differ from the one passed: -5 for file_pool_size is kept as 0.
void session_settings_single_thread::set_int(int id, int value)
{
    if (int const i = int_setting_index(id); i >= 0) m_ints[i] = repaired_int_setting(id, value);
}

void session_settings_single_thread::set_bool(int id, bool value)
{
    int const i = bool_setting_index(id);
    if (i < 0) return;
    // Bools are packed 64 to a word: index 70 is bit 6 of m_bools[1].
    std::uint64_t const bit = std::uint64_t{1} << (i % 64);
    if (value)
        m_bools[i / 64] |= bit;
    else
        m_bools[i / 64] &= ~bit;
}

std::string const& session_settings_single_thread::get_str(int id) const
{
    int const i = string_setting_index(id);
    return i < 0 ? empty_setting_string() : *m_strings[i];
}

int session_settings_single_thread::get_int(int id) const
{
    int const i = int_setting_index(id);
    return i < 0 ? 0 : m_ints[i];
}

bool session_settings_single_thread::get_bool(int id) const
{
    int const i = bool_setting_index(id);
    return i >= 0 && (m_bools[i / 64] >> (i % 64) & 1) != 0;
}

session_settings::session_settings() = default;

session_settings::session_settings(settings_pack const& pack) { apply_pack(pack, *this, nullptr); }

void session_settings::set_str(int id, std::string value)
{
    std::lock_guard lock(m_mutex);
    m_store.set_str(id, std::move(value));
}

void session_settings::set_int(int id, int value)
{
    std::lock_guard lock(m_mutex);
    m_store.set_int(id, value);
}

void session_settings::set_bool(int id, bool value)
{
    std::lock_guard lock(m_mutex);
    m_store.set_bool(id, value);
}

// The store has a value for each known setting, so the id alone decides and no lock is needed. For
// a settings_pack, has_val instead tells whether the setting was set.
bool session_settings::has_val(int id) const
{
    return string_setting_index(id) >= 0 || int_setting_index(id) >= 0 || bool_setting_index(id) >= 0;
}

// The caller uses the reference after the lock is gone, which works because set_str does not
// overwrite a stored string.
std::string const& session_settings::get_str(int id) const
{
    std::lock_guard lock(m_mutex);
    return m_store.get_str(id);
}

int session_settings::get_int(int id) const
{
    std::lock_guard lock(m_mutex);
    return m_store.get_int(id);
}

bool session_settings::get_bool(int id) const
{
    std::lock_guard lock(m_mutex);
    return m_store.get_bool(id);
}

// f runs with m_mutex held and should work on the store it is given, since this object's own
// getters and setters would lock the mutex again.
void session_settings::run_locked(std::function<void(session_settings_single_thread&)> const& f)
{
    std::lock_guard lock(m_mutex);
    f(m_store);
}

void session_settings::run_locked(std::function<void(session_settings_single_thread const&)> const& f) const
{
    std::lock_guard lock(m_mutex);
    f(m_store);
}

void apply_pack(settings_pack const& pack, session_settings& settings, settings_update_interface* session)
{
    std::vector<update_action> actions;
    auto collect = [&](update_action action) {
        // An action shared by several changed settings is queued once. Without a session nothing
        // is queued, so the loop at the end never uses the null pointer.
        if (session != nullptr && action != nullptr
            && std::find(actions.begin(), actions.end(), action) == actions.end())
            actions.push_back(action);
    };

    // The pack holds only ids of the table, each in the vector of its type.
    settings.run_locked([&](session_settings_single_thread& store) {
        for (auto const& [id, value] : pack.m_strings)
        {
            if (store.get_str(id) == value) continue;
            store.set_str(id, value);
            collect(string_setting_rows()[static_cast<std::size_t>(string_setting_index(id))].action);
        }
        for (auto const& [id, value] : pack.m_ints)
        {
            if (store.get_int(id) == value) continue;
            store.set_int(id, value);
            collect(int_setting_rows()[static_cast<std::size_t>(int_setting_index(id))].action);
        }
        for (auto const& [id, value] : pack.m_bools)
        {
            if (store.get_bool(id) == value) continue;
            store.set_bool(id, value);
            collect(bool_setting_rows()[static_cast<std::size_t>(bool_setting_index(id))].action);
        }
    });

    // Runs after the lock is released and the whole pack is stored, so an action can read settings
    // through the locking getters.
    for (update_action action : actions) (session->*action)();
}

// Unlike apply_pack, this does not drop repeats: an action named in three rows runs three times.
void run_all_setting_updates(settings_update_interface& session)
{
    auto run = [&](int, auto const& row) {
        if (row.action != nullptr) (session.*row.action)();
    };
    for_each_string_row(run);
    for_each_int_row(run);
    for_each_bool_row(run);
}

} // namespace quillon::aux

namespace quillon {

// A setting explicitly set to its default is left out, as the store does not record that it was
// set.
settings_pack non_default_settings(aux::session_settings const& settings)
{
    settings_pack pack;
    settings.run_locked([&](aux::session_settings_single_thread const& store) {
        aux::for_each_string_row([&](int id, auto const& row) {
            if (store.get_str(id) != row.default_value) pack.set_str(id, store.get_str(id));
        });
        aux::for_each_int_row([&](int id, auto const& row) {
            if (store.get_int(id) != row.default_value) pack.set_int(id, store.get_int(id));
        });
        aux::for_each_bool_row([&](int id, auto const& row) {
            if (store.get_bool(id) != row.default_value) pack.set_bool(id, store.get_bool(id));
        });
    });
    return pack;
}

} // namespace quillon
