// The session handle's peer-class and IP-filter operations.
#include "quillon/impl/session_handle.hpp"

namespace quillon {

using aux::session_impl;

// Manages peer classes and the filters that go with them by forwarding to session_impl. Creating a
// class and reading a class or filter wait for the answer; changes are sent without one. A null
// label is treated as an empty one.
peer_class_t session_handle::create_peer_class(char const* label)
{
    // The label is copied before the call may be queued.
    return sync_call_ret([name = std::string(label != nullptr ? label : "")](session_impl& s) {
        // The pointer stays valid for this call only because the closure owns the string it points
        // into.
        return s.create_peer_class(name.c_str());
    });
}

void session_handle::delete_peer_class(peer_class_t cid) { async_call(&session_impl::delete_peer_class, cid); }

peer_class_info session_handle::get_peer_class(peer_class_t cid) const
{
    return sync_call_ret(&session_impl::get_peer_class, cid);
}

void session_handle::set_peer_class(peer_class_t cid, peer_class_info const& pci)
{
    async_call(&session_impl::set_peer_class, cid, pci);
}

void session_handle::set_peer_class_filter(ip_filter const& f) { async_call(&session_impl::set_peer_class_filter, f); }

void session_handle::set_peer_class_type_filter(peer_class_type_filter const& f)
{
    async_call(&session_impl::set_peer_class_type_filter, f);
}

ip_filter session_handle::get_ip_filter() const
{
    return sync_call_ret([](session_impl& s) { return s.get_ip_filter(); });
}

void session_handle::set_ip_filter(ip_filter f)
{
    // The filter is moved into a shared_ptr, the form in which session_impl::set_ip_filter takes
    // it.
    async_call(&session_impl::set_ip_filter, std::make_shared<ip_filter>(std::move(f)));
}

} // namespace quillon
