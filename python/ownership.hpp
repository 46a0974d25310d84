// What Python may hold of the engine, in one place. Every binding that hands Python an engine
// object, takes one from Python, or releases the interpreter lock goes through the rules below, so
// that no Python code, from any thread, can make the module touch memory it does not own.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillon {
struct add_torrent_params;
class create_torrent;
} // namespace quillon

namespace quillon::python {

// ---- Views of lists another object owns, and copies that own what they read ----

// ---- Engine objects handed to Python that it must not change ----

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

// set_piece_hashes writes its hashes into the creator it is given: its binding keeps every other
// call off that creator until the hashing ends.
template <>
inline constexpr bool shared_while_released<quillon::create_torrent> = true;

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
