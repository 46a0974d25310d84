// What Python may hold of the engine, in one place. Every binding that hands Python an engine
// object, takes one from Python, or releases the interpreter lock goes through the rules below, so
// that no Python code, from any thread, can make the module touch memory it does not own.
//
// How to use it:
// - An object that lives inside another (a torrent_info's or a create_torrent's file list) goes to
//   Python as read_only(owner, owner_class, object): the Python object keeps the owner alive and
//   cannot change the object.
// - An engine object the engine goes on reading goes to Python read-only as well: the session's
//   metadata through session_metadata (the converter of a constant torrent_info uses it, so a
//   binding returning one needs nothing more), and parameters an alert carries through
//   with_session_metadata.
// - A binding that changes an object Python passed in reaches it through writable(object) before
//   the change, or is registered as changing<&T::method>::call. The check goes by the object's
//   address, so it holds whatever pointer or reference the binding library passed in.
// - A file_storage copy keeps alive what its names, SHA-1 hashes and roots point into (the engine's
//   file_storage::hold_buffer), so a copy made from a Python list never outlives what it reads.
#pragma once

#include "python_error.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/torrent_info.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quillon::python {

// ---- Views of lists another object owns, and copies that own what they read ----

// The Python class name of what may be held read-only, for the refusal's text.
template <typename T>
constexpr char const* python_class_name = nullptr;
template <>
inline constexpr char const* python_class_name<file_storage> = "file_storage";
template <>
inline constexpr char const* python_class_name<torrent_info> = "torrent_info";

namespace detail {

// The objects of type T Python holds read-only, by address, with their owner's class. An address
// stays in the table while a read-only pointer to it lives, and that pointer keeps the object
// alive, so an address found names the object it was entered for. Python objects are freed on any
// thread that holds the interpreter lock, hence the mutex; the table is never destroyed, since
// Python objects may outlive the module's static objects.
template <typename T>
class read_only_objects
{
public:
    static read_only_objects& instance()
    {
        static auto* const table = new read_only_objects;
        return *table;
    }

    void add(T const* object, char const* owner_class)
    {
        std::lock_guard const lock(m_mutex);
        m_owners.emplace(object, owner_class);
    }

    void remove(T const* object) noexcept
    {
        std::lock_guard const lock(m_mutex);
        m_owners.erase(m_owners.find(object));
    }

    // Null when no read-only pointer to object lives.
    char const* owner_of(T const* object)
    {
        std::lock_guard const lock(m_mutex);
        auto const found = m_owners.find(object);
        return found == m_owners.end() ? nullptr : found->second;
    }

private:
    std::mutex m_mutex;
    std::unordered_multimap<T const*, char const*> m_owners;
};

// The entry of one read-only pointer in the table, removed with that pointer's last copy.
template <typename T>
class read_only_entry
{
public:
    read_only_entry(T const* object, char const* owner_class) : m_object(object)
    {
        read_only_objects<T>::instance().add(object, owner_class);
    }
    read_only_entry(read_only_entry&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    read_only_entry(read_only_entry const&) = delete;
    read_only_entry& operator=(read_only_entry const&) = delete;
    read_only_entry& operator=(read_only_entry&&) = delete;
    ~read_only_entry()
    {
        if (m_object) read_only_objects<T>::instance().remove(m_object);
    }

private:
    T const* m_object;
};

// The deleter of a read-only pointer: it frees nothing, holds the owner, and leaves the table
// before it lets the owner go.
template <typename T>
struct read_only_holder
{
    void operator()(T*) const noexcept {}

    std::shared_ptr<void const> owner;
    read_only_entry<T> entry;
};

} // namespace detail

// object, which owner keeps alive, as Python may hold it: the pointer keeps owner alive and, while
// any copy of it lives, writable refuses object with "this <class> belongs to a <owner_class> and
// cannot be changed".
template <typename T>
std::shared_ptr<T> read_only(std::shared_ptr<void const> owner, char const* owner_class, T const& object)
{
    return {const_cast<T*>(&object), detail::read_only_holder<T>{std::move(owner), {&object, owner_class}}};
}

// object, about to be changed by a binding: a read-only one raises TypeError.
template <typename T>
T& writable(T& object)
{
    static_assert(python_class_name<T> != nullptr, "name the Python class of T above");
    if (char const* owner = detail::read_only_objects<T>::instance().owner_of(&object))
        raise_error(PyExc_TypeError,
                    std::string("this ") + python_class_name<T> + " belongs to a " + owner + " and cannot be changed");
    return object;
}

// The binding of a member function that changes its object: Method runs on writable(self).
template <auto Method>
struct changing;

template <typename R, typename T, typename... Args, R (T::*Method)(Args...)>
struct changing<Method>
{
    static R call(T& self, Args... args) { return (writable(self).*Method)(std::forward<Args>(args)...); }
};

// ---- Engine objects handed to Python that it must not change ----

// Metadata the session holds (a torrent's, handed out by its handle, its status or an alert):
// Python reads it in place but cannot change it, as the network thread reads it without the
// interpreter lock.
inline std::shared_ptr<torrent_info> session_metadata(std::shared_ptr<torrent_info const> ti)
{
    if (!ti) return nullptr;
    torrent_info const& object = *ti;
    return read_only(std::move(ti), "session", object);
}

// Parameters an alert carries, whose metadata is the session's.
inline add_torrent_params with_session_metadata(add_torrent_params params)
{
    params.ti = session_metadata(std::move(params.ti));
    return params;
}

// ---- Arguments copied while the interpreter lock is held, before a call releases it ----

// Once a call releases the lock, any other Python thread may change or drop what Python holds. An
// argument that is an object of a Python class (add_torrent_params, torrent_info, ip_filter, a
// handle...) reaches a binding as a reference into that object, so the engine would read it while
// another thread rewrites it. A call that releases the lock therefore works on copies made before
// the release: allow_threads and allow_threading (gil.hpp), the only ways a binding releases it,
// hand their function a released_argument of each argument, made by hold_for_release. A new
// binding needs nothing more than going through them. Take a large argument by value and move it
// on: it is then copied once. A function that takes a non-const reference to write into does not
// compile there, as it would only write a copy: it does its work with the lock held. A result may
// not refer into an argument (it would outlive the copy). A value that points to another object
// Python may hold gets its own copy_for_release, which copies that object too.
//
// Passed as it is, never copied: a type whose Python object no Python code can change and whose
// calls the engine synchronises itself.
template <typename T>
inline constexpr bool shared_while_released = false;

// The session object: what it holds is the engine's, reached through its own synchronised calls.
class python_session;
template <>
inline constexpr bool shared_while_released<python_session> = true;

// A text view shows bytes of a Python object: it crosses the release as the text itself.
template <typename T>
struct released_copy
{
    using type = T;
};
template <>
struct released_copy<std::string_view>
{
    using type = std::string;
};

// What a lock-releasing call holds of an argument of type Arg, as the binding runtime hands it over.
template <typename Arg>
using released_argument = std::conditional_t<shared_while_released<std::remove_cvref_t<Arg>>, Arg&&,
                                             typename released_copy<std::remove_cvref_t<Arg>>::type>;

// The copy of an argument, made with the lock held.
template <typename T>
typename released_copy<T>::type copy_for_release(T const& value)
{
    return typename released_copy<T>::type(value);
}

// add_torrent_params points to metadata that Python may hold and change as well: the copy points
// to a torrent_info of its own.
add_torrent_params copy_for_release(add_torrent_params const& params);

// An argument as a lock-releasing call holds it: the shared ones as they are, the rest copied.
template <typename Arg>
released_argument<Arg> hold_for_release(Arg&& arg)
{
    if constexpr (shared_while_released<std::remove_cvref_t<Arg>>)
        return std::forward<Arg>(arg);
    else
        return copy_for_release(arg);
}

} // namespace quillon::python
